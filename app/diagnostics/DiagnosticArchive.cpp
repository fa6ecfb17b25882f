#include "app/diagnostics/DiagnosticArchive.h"

#include "platform/foundation/UUID.h"
#include "platform/system/FileManager.h"
#include "platform/system/PrivateFolders.h"

#include <zip.h>


namespace muvelo {

namespace {

std::string archiveErrorText(zip_error_t* error) {
    const char* text = zip_error_strerror(error);
    return text ? std::string(text) : std::string("unknown error");
}

} // namespace

std::string writeDiagnosticArchive(const std::string& report, const std::string& fileName, const std::string& folder) {
    const std::string destination = folder + "/" + fileName + ".zip";
    const std::string partial =
        folder + "/." + fileName + "-" + UUID::random().uuidString() + ".partial";
    int code = 0;
    zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string text = archiveErrorText(&error);
        zip_error_fini(&error);
        throw DiagnosticArchiveError(text);
    }
    const auto fail = [&](const std::string& text) {
        zip_discard(archive);
        platform::system::removeItem(partial);
        throw DiagnosticArchiveError(text);
    };
    if (zip_dir_add(archive, fileName.c_str(), ZIP_FL_ENC_UTF_8) < 0) fail(archiveErrorText(zip_get_error(archive)));
    zip_source_t* source = zip_source_buffer(archive, report.data(), report.size(), 0);
    if (!source) fail(archiveErrorText(zip_get_error(archive)));
    const std::string entry = fileName + "/" + fileName + ".log";
    const zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        fail(archiveErrorText(zip_get_error(archive)));
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    if (zip_close(archive) != 0) fail(archiveErrorText(zip_get_error(archive)));
    if (const int error = platform::system::replaceItem(partial, destination); error != 0) {
        platform::system::removeItem(partial);
        throw DiagnosticArchiveError(platform::system::errorText(error));
    }
    return destination;
}

} // namespace muvelo
