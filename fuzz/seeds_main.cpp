// drovik-fuzz-seeds OUTDIR: writes the seed corpus of every fuzz target into OUTDIR/TARGET/,
// from drive images of every variant made by the test image builder, and from the backup and
// kernel files the program itself makes of them. Nothing of it is kept in the repository.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/kernel.h"
#include "fuzz_drives.h"
#include "layout/bootpage.h"
#include "mfs/volume.h"
#include "platform/drive_table.h"
#include "support/image_builder.h"

namespace fs = std::filesystem;
namespace ti = drovik::testimg;
using namespace drovik;

namespace {

struct Variant {
    const char* name;
    std::function<void(ti::ImageRecipe&)> shape;
};

const Variant kVariants[] = {
    {"normal", [](ti::ImageRecipe&) {}},
    {"swapped", [](ti::ImageRecipe& r) { r.swapped = true; }},
    {"64bit", [](ti::ImageRecipe& r) { r.is64 = true; }},
    {"married", [](ti::ImageRecipe& r) { r.married = true; }},
    {"married-64bit",
     [](ti::ImageRecipe& r) {
         r.married = true;
         r.is64 = true;
     }},
    {"eleven-extra-free",
     [](ti::ImageRecipe& r) {
         r.second_pair = false;
         r.extra_free_entry = true;
     }},
    {"log-entries",
     [](ti::ImageRecipe& r) {
         ti::LogEntryRecipe map_update;
         map_update.kind = 0;
         map_update.sector = 4096;
         map_update.count = 8;
         ti::LogEntryRecipe commit;
         commit.kind = 2;
         r.log_entries = {map_update, commit};
     }},
};

void write_seed(const fs::path& dir, const std::string& name,
                const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write seed " + (dir / name).string());
    }
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Frees the content of the OS partitions (bootstraps, roots, /var; every kernel sector but the
// header), which no reader looks into, so that the seeds carry the structures only.
void drop_os_content(const ti::ImageLayout& layout) {
    const int fd = ::open(layout.path_a.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + layout.path_a);
    }
    for (const ti::PartitionFact& p : layout.a.partitions) {
        if (p.number < 2 || p.number > 9 || p.type.find("Swap") != std::string::npos) {
            continue;
        }
        const std::uint64_t first = p.type == "Image" ? p.start + 1 : p.start;
        const std::uint64_t end = p.start + p.sectors;
        if (end > first && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                       static_cast<off_t>(first * 512),
                                       static_cast<off_t>((end - first) * 512)) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot punch " + layout.path_a);
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: drovik-fuzz-seeds OUTDIR\n");
        return 2;
    }
    const fs::path out = argv[1];
    fuzz::quiet_prompts();
    const fs::path work =
        fs::temp_directory_path() / ("drovik-seeds-" + std::to_string(::getpid()));
    fs::create_directories(work);
    int seeds = 0;
    try {
        for (const Variant& v : kVariants) {
            ti::ImageRecipe recipe;
            recipe.stream_content_cap = 0;  // media content is not read by any reader fuzzed
            recipe.kernel_sectors = 2048;   // a kernel file of 1 MiB, the least the check takes
            recipe.media_chunk = 64;        // media runs of a backup stay small
            // Small partitions: a backup file's streams inflate to their partitions' sizes.
            recipe.inode_count = 256;
            recipe.root_sectors = recipe.var_sectors = recipe.swap_sectors = 2048;
            recipe.bootstrap_sectors = 64;
            recipe.kernel_part_sectors = 2048;
            recipe.media_sectors = recipe.b_media_sectors = 65536;
            recipe.media2_sectors = 32768;
            v.shape(recipe);
            const std::string a = (work / "a.img").string();
            const std::string b = recipe.married ? (work / "b.img").string() : std::string();
            const ti::ImageLayout layout = ti::build_drive_images(recipe, a, b);
            drop_os_content(layout);
            const std::string name = std::string("seed-") + v.name;

            const auto drives = fuzz::pack_images(a, b, "");
            for (const char* target : {"partition_map", "volume", "inode_walk", "bootpage"}) {
                write_seed(out / target, name, drives);
                ++seeds;
            }

            if (b.empty()) {
                set_drive_table({a});
            } else {
                set_drive_table({a, b});
            }
            const std::string boot = (work / "boot.tbp").string();
            if (backup_bootpage(0, boot) == 1) {
                write_seed(out / "bootpage", name + "-restore", fuzz::pack_images(a, "", boot));
                ++seeds;
            }
            auto ctx = create_volume_context(0, b.empty() ? -1 : 1);
            if (!ctx || ctx->opened != 1) {
                throw std::runtime_error(std::string("the ") + v.name + " image does not open");
            }
            const std::string kernel = (work / "kernel.tak").string();
            if (!recipe.married && backup_kernel(ctx.get(), kernel) == 1) {
                write_seed(out / "kernel_file", name, fuzz::pack_images(a, "", kernel));
                ++seeds;
            }
            // The backup file comes from a still smaller drive: each of its partition streams
            // inflates to the whole partition on every run of the target.
            ctx.reset();
            ti::ImageRecipe tiny = recipe;
            tiny.kernel_part_sectors = 64;
            tiny.kernel_sectors = 16;
            tiny.root_sectors = tiny.var_sectors = 256;
            tiny.app_zone_sectors = 1024;
            ti::build_drive_images(tiny, a, b);
            ctx = create_volume_context(0, b.empty() ? -1 : 1);
            const std::string backup = (work / "drive.tbk").string();
            if (ctx && ctx->opened == 1 && backup_drive(*ctx, backup, {}) == 1) {
                write_seed(out / "backup_file", name, read_file(backup));
                ++seeds;
            }
            ctx.reset();
            set_drive_table({});
            for (const auto& entry : fs::directory_iterator(work)) {
                fs::remove(entry.path());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drovik-fuzz-seeds: %s\n", e.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    std::printf("%d seeds in %s\n", seeds, out.c_str());
    return 0;
}
