// asio's non-template code, compiled once here instead of inline in every unit that includes asio
// (ASIO_SEPARATE_COMPILATION is set for the whole tree).
#include <asio/impl/src.hpp>
