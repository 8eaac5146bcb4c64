#include "mfs/sysinfo.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "mfs/inode.h"

namespace drovik {
namespace {

// The entries of a live directory at `path`; none when the walk fails, the object is not a
// directory, its refcount is 0 or its data cannot be read.
std::optional<std::vector<DirEntry>> directory_at(VolumeContext& ctx, std::string_view path) {
    const auto dir = lookup_path(ctx, path);
    if (!dir || dir->type() != tyDir || dir->refcount() == 0) {
        return std::nullopt;
    }
    std::uint32_t size = 0;
    const auto data = read_inode_data(ctx, *dir, size);
    if (!data) {
        return std::nullopt;
    }
    return dir_entries(std::span(*data).first(size));
}

// An entry name matches a key when it equals the start of the key ("ACT" and "" match
// "ACTIVE"), the same rule the directory lookup uses.
bool name_matches(const std::string& entry, std::string_view key) {
    return key.starts_with(entry);
}

// The name sharing its fsid with the entry that names `key`: the version or model that is
// active. None when no such entry exists.
std::optional<std::string> active_name(const std::vector<DirEntry>& entries, std::string_view key) {
    std::uint32_t active = 0;
    for (const auto& e : entries) {
        if (name_matches(e.name, key)) {
            active = e.fsid;
            break;
        }
    }
    for (const auto& e : entries) {
        if (!name_matches(e.name, key) && e.fsid == active) {
            return e.name;
        }
    }
    return std::nullopt;
}

std::string cut(std::string text, std::size_t field_size) {
    if (text.size() > field_size - 1) {
        text.resize(field_size - 1);
    }
    return text;
}

}  // namespace

int read_software_version(VolumeContext& ctx) {
    const auto entries = directory_at(ctx, "/SwSystem");
    if (!entries) {
        return 0;
    }
    auto name = active_name(*entries, "ACTIVE");
    if (!name) {
        return 0;
    }
    ctx.software = cut(std::move(*name), kSoftwareFieldSize);
    return 1;
}

int read_model(VolumeContext& ctx) {
    const auto entries = directory_at(ctx, "/Config/ModelInformation");
    if (!entries) {
        return 0;
    }
    auto name = active_name(*entries, "Active");
    if (!name) {
        return 0;
    }
    const std::size_t tilde = name->find('~');
    if (tilde != std::string::npos) {
        name->resize(tilde);
    }
    ctx.model = cut(std::move(*name), kModelFieldSize);
    return 1;
}

std::uint32_t read_loop_set(VolumeContext& ctx) {
    const auto entries = directory_at(ctx, "/Resource/LoopSet");
    if (!entries) {
        return 0;
    }
    std::uint32_t largest = 0;
    for (const auto& e : *entries) {
        largest = std::max(largest, e.fsid);
    }
    return largest;
}

}  // namespace drovik
