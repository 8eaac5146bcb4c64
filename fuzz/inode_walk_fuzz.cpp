// Inodes, directories and path walks over an opened volume, the system information read from
// the database, and the Mfsinfo report (text and dialog) built from it all.

#include "fuzz_drives.h"
#include "mfs/inode.h"
#include "mfs/sysinfo.h"
#include "mfs/volume.h"
#include "report/mfsinfo.h"

using namespace drovik;

namespace {

// Opens the packed drives as a volume and, only when the open succeeds, looks up a fixed list of
// paths, walks directories from the root, decodes the data runs of inodes 0 to 7, and reads the
// system values and both Mfsinfo reports. The list repeats a path with a trailing slash and one
// with a doubled slash so lookup meets those spellings too.
const char* const kPaths[] = {"/",
                              "/SwSystem",
                              "/Config/ModelInformation",
                              "/Resource/LoopSet",
                              "/Config/DiskConfigurations/Active",
                              "/Config/ModelInformation/",
                              "//Config"};

// Reads a directory's data and walks its entries one level down.
void walk_directory(VolumeContext& ctx, const Inode& dir, int depth) {
    std::uint32_t size = 0;
    auto data = read_inode_data(ctx, dir, size);
    if (!data) {
        return;
    }
    const auto entries = dir_entries(*data);
    find_dir_entry(*data, "Active");
    // Entries are parsed and searched even at depth 0 or for a non-directory; only the descent is
    // limited.
    if (depth == 0 || dir.type() != tyDir) {
        return;
    }
    std::size_t visited = 0;
    for (const DirEntry& e : entries) {
        // At most 16 children per directory, so a directory of many entries cannot fan the walk
        // out without bound.
        if (++visited > 16) {
            break;
        }
        if (auto child = find_inode_by_fsid(ctx, e.fsid)) {
            walk_directory(ctx, *child, depth - 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_prompts();
    const fuzz::FuzzDrives drives = fuzz::materialize_pack({data, size});
    auto ctx = create_volume_context(0, drives.has_b ? 1 : -1);
    // A context that exists but did not open has no tables to walk.
    if (!ctx || ctx->opened == 0) {
        return 0;
    }
    for (const char* path : kPaths) {
        if (auto inode = lookup_path(*ctx, path)) {
            walk_directory(*ctx, *inode, 1);
        }
    }
    if (auto root = find_inode_by_fsid(*ctx, 1)) {
        // Depth 3 from the root reaches at most 16, 256 and 4096 directories on the three levels
        // below it.
        walk_directory(*ctx, *root, 3);
    }
    for (std::uint32_t n = 0; n < 8; ++n) {
        if (auto inode = read_inode(*ctx, n)) {
            inode_data_runs(*inode, ctx->is_64bit != 0);
        }
    }
    read_software_version(*ctx);
    read_model(*ctx);
    read_loop_set(*ctx);
    mfsinfo_text(*ctx);
    mfsinfo_dialog_content(*ctx, "model a", "model b");
    return 0;
}
