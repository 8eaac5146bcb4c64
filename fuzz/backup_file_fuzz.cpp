// A backup file, read the ways the program reads one before trusting it: the index every
// reader starts from, and the whole-file check of verify (every stream inflated, every media
// record measured), and restore's plan, which checks the whole file against a blank target drive
// before anything would be written. Each reader of backup files takes a row of the table.

#include <string>

#include "backup/restore.h"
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
    {"restore plan",
     [](const std::string& path) {
         // Large enough that the size checks pass for most inputs and the layout is planned.
         fuzz::blank_target_drive(std::uint64_t{1} << 31);
         VolumeContext target;
         target.drive_a = 0;
         const RestorePlan plan = plan_restore(target, path, RestoreOptions{});
         describe_restore_plan(plan);
     }},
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
