#include "app/diagnostics/DiagnosticArchive.h"

#include "platform/system/FileManager.h"
#include "platform/system/FileWrite.h"

#include <zip.h>

#include <cstddef>


namespace muvelo {

namespace {

std::string archiveErrorText(zip_error_t* error) {
    const char* text = zip_error_strerror(error);
    return text ? std::string(text) : std::string("unknown error");
}

} // namespace

std::string writeDiagnosticArchive(const std::string& report, const std::string& fileName, const std::string& folder) {
    const std::string destination = folder + "/" + fileName + ".zip";
    // Zipped in memory and written with the owner's mode alone: a zip library's own file would be
    // made with whatever the umask allows.
    zip_error_t openError;
    zip_error_init(&openError);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &openError);
    zip_t* archive = memory ? zip_open_from_source(memory, ZIP_TRUNCATE, &openError) : nullptr;
    if (!archive) {
        const std::string text = archiveErrorText(&openError);
        zip_error_fini(&openError);
        if (memory) zip_source_free(memory);
        throw DiagnosticArchiveError(text);
    }
    zip_error_fini(&openError);
    // Kept past the close, which writes the archive into it.
    zip_source_keep(memory);
    const auto fail = [&](const std::string& text) {
        zip_discard(archive);
        zip_source_free(memory);
        throw DiagnosticArchiveError(text);
    };
    // Entries carry Unix modes of their own: without them an unzip makes the folder 0777 and the report
    // 0666, both writable by anyone.
    // The Unix file types of the zip format's external attributes: a folder, a regular file.
    constexpr zip_uint32_t folderType = 0040000, fileType = 0100000;
    const auto unixMode = [](zip_uint32_t mode) { return mode << 16; };
    const zip_int64_t folderEntry = zip_dir_add(archive, fileName.c_str(), ZIP_FL_ENC_UTF_8);
    if (folderEntry < 0) fail(archiveErrorText(zip_get_error(archive)));
    if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(folderEntry), 0, ZIP_OPSYS_UNIX,
                                         unixMode(folderType | 0755)) < 0)
        fail(archiveErrorText(zip_get_error(archive)));
    zip_source_t* source = zip_source_buffer(archive, report.data(), report.size(), 0);
    if (!source) fail(archiveErrorText(zip_get_error(archive)));
    const std::string entry = fileName + "/" + fileName + ".log";
    const zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        fail(archiveErrorText(zip_get_error(archive)));
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         unixMode(fileType | 0644)) < 0)
        fail(archiveErrorText(zip_get_error(archive)));
    if (zip_close(archive) != 0) fail(archiveErrorText(zip_get_error(archive)));
    std::string bytes;
    zip_stat_t stat;
    zip_stat_init(&stat);
    const bool readable = zip_source_stat(memory, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) && zip_source_open(memory) == 0;
    if (readable) {
        bytes.resize(static_cast<std::size_t>(stat.size));
        const zip_int64_t got = zip_source_read(memory, bytes.data(), stat.size);
        zip_source_close(memory);
        if (got != static_cast<zip_int64_t>(stat.size)) bytes.clear();
    }
    const std::string readText = archiveErrorText(zip_source_error(memory));
    zip_source_free(memory);
    if (bytes.empty()) throw DiagnosticArchiveError(readText);
    if (const int error = platform::system::replaceFileAtomically(destination, bytes, 0600); error != 0)
        throw DiagnosticArchiveError(platform::system::errorText(error));
    return destination;
}

} // namespace muvelo
