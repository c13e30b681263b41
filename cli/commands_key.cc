// tessel key derive: a terminal's own key from the site key, for provisioning.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>

#include "NUV_link_server.h"
#include "cli.h"
#include "key_text.h"
#include "validate.h"

#if defined(_WIN32)
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tessel_cli {
namespace {

namespace fs = std::filesystem;

// Writes text to a new file readable by its owner only. Without force an
// existing file is an error; with it the file is replaced whole (a new file
// renamed over it), so it never holds a mix or a looser mode.
std::string write_private(const std::string &path, const std::string &text, bool force) {
    std::error_code ec;
    if (!force && fs::exists(path, ec)) return path + " exists; --force replaces it";
    // With force the text first goes to a sibling in the same directory ("t.key" gives
    // "t.key.tessel-new"), so the later rename stays on one file system. Without force, temp is
    // path itself and no rename follows.
    std::string temp = force ? path + ".tessel-new" : path;
#if defined(_WIN32)
    int fd = _open(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // O_EXCL fails if the name appeared after the check above, and 0600 applies from creation, so
    // the file is at no moment readable by others.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        // With force the clash is on the temporary name, not on path, and force does not clear it.
        if (errno == EEXIST) return (force ? temp : path) + " exists" + (force ? " (left from an earlier run? remove it)" : "; --force replaces it");
        return std::string("cannot create ") + temp + ": " + std::strerror(errno);
    }
#if defined(_WIN32)
    bool wrote = _write(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
    wrote = _close(fd) == 0 && wrote;
#else
    bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The call stands left of && so that sync and close run even after a failed or short write.
    // Syncing comes before the rename, so path is not switched to data still unwritten.
    wrote = ::fsync(fd) == 0 && wrote;
    wrote = ::close(fd) == 0 && wrote;
#endif
    if (!wrote) {
        // Exclusive creation means this file was made by this call, so removing it cannot delete
        // an older one.
        fs::remove(temp, ec);
        return "cannot write " + temp;
    }
    if (force) {
        fs::rename(temp, path, ec);
        if (ec) {
            fs::remove(temp, ec);
            return "cannot replace " + path + ": " + ec.message();
        }
    }
    // An empty string means success; other returns are the error text.
    return {};
}

}  // namespace

void add_key_commands(CLI::App &app, Commands &commands) {
    CLI::App *key = app.add_subcommand("key", "keys for provisioning terminals");
    key->require_subcommand(1);
    struct Args {
        std::string dev_id, out;
        bool force = false;
    };
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The copy captured by the command's lambda keeps them alive.
    auto a = std::make_shared<Args>();
    CLI::App *derive = key->add_subcommand(
        "derive", "write terminal dev_id's own key (derived from the site key) to FILE, mode 0600; never shown");
    derive->add_option("--dev-id", a->dev_id, "the terminal")->type_name("N")->required();
    derive->add_option("--out", a->out, "the file to create")->type_name("FILE")->required();
    derive->add_flag("--force", a->force, "replace FILE if it exists");
    commands.push_back({derive, [a](Context &ctx) -> int {
        // The range makes the later cast to uint32_t lossless; 0 is refused.
        auto id = parse_number(a->dev_id, 1, 0xFFFFFFFFll);
        if (!id) return usage_error(ctx, "--dev-id wants a dev_id 1..4294967295, not " + a->dev_id);
        if (a->out.empty() || a->out[0] == '-') return usage_error(ctx, "--out wants a file name, not " + a->out);
        tessel_tool::KeyLoad site = tessel_tool::load_key(ctx.opt.key_file, "NUV_LINK_KEY", "link key");
        if (!site.error.empty()) return usage_error(ctx, site.error);
        if (!site.present) return usage_error(ctx, "no link key: set NUV_LINK_KEY or use --key-file");
        tessel_tool::KeyBytes derived{};
        int32_t r = vanto_derive_terminal_key(site.key.data(), static_cast<uint32_t>(*id), derived.data());
        // Cleared before r is checked, so the failure path drops the site key too.
        site.key.fill(0);
        if (r != 0) return fail_local(ctx, kExitFailure, "cannot derive the key: the link server library refused (result " + std::to_string(r) + ")");
        std::string text = tessel_tool::key_hex(derived) + "\n";
        derived.fill(0);
        std::string error = write_private(a->out, text, a->force);
        // Overwritten before the error is looked at, so both outcomes wipe the hex text.
        std::fill(text.begin(), text.end(), '0');
        if (!error.empty()) return fail_local(ctx, kExitFailure, "cannot write the terminal key: " + error);
        std::string done = "wrote the key of dev_id " + std::to_string(*id) + " to " + a->out;
        ctx.out.result(Json{{"done", done}, {"dev_id", *id}, {"file", a->out}}, done);
        return kExitOk;
    }});
}

}  // namespace tessel_cli
