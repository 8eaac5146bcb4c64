// A backup file, read the ways the program reads one before trusting it: the index every
// reader starts from, and the whole-file check of verify (every stream inflated, every media
// record measured). Each reader of backup files takes a row of the table.

#include <string>

#include "backup/tbk_format.h"
#include "backup/verify.h"
#include "fuzz_drives.h"

using namespace drovik;

namespace {

struct BackupFileReader {
    const char* name;
    void (*read)(const std::string& path);
};

const BackupFileReader kReaders[] = {
    {"index",
     [](const std::string& path) {
         const DriveHandle file = open_file_for_reading(path);
         std::string problem;
         read_tbk_index(file, problem);
     }},
    {"verify", [](const std::string& path) { verify_backup(path, nullptr); }},
    // Restore's validation of the file (before it opens any drive) joins here.
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_prompts();
    const std::string path = fuzz::materialize_file({data, size});
    for (const BackupFileReader& reader : kReaders) {
        reader.read(path);
    }
    return 0;
}
