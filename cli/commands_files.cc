// Files on the terminal, firmware, documents, photos and fingerprints.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>

#include "NUV_link_api.h"
#include "cli.h"
#include "validate.h"

#if !defined(_WIN32)
#include <unistd.h>
#else
#include <process.h>
// The Windows runtime spells it with an underscore; this lets the download code build its
// temporary name the same way on each platform.
#define getpid _getpid
#endif

namespace tessel_cli {
namespace {

namespace fs = std::filesystem;

using Str = std::shared_ptr<std::string>;
// A fresh string for one option. CLI11 writes into it while parsing and the command's lambda reads
// it later, so both must refer to the same object after the add function has returned.
Str str() { return std::make_shared<std::string>(); }

int ok(Context &ctx, const std::string &done) {
    ctx.out.result(Json{{"done", done}}, done);
    return kExitOk;
}

// A local file to send: regular, readable; its size, or a usage error.
std::optional<int64_t> readable_file(Context &ctx, const std::string &path) {
    // The error_code forms make a path that cannot be examined come back as false instead of
    // throwing.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        usage_error(ctx, "cannot read " + path + ": " + (fs::exists(path, ec) ? "not a regular file" : "no such file"));
        return std::nullopt;
    }
    // Opened only to learn whether reading is permitted; it closes again on return, and the
    // library is later given the path.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        usage_error(ctx, "cannot read " + path + ": permission denied");
        return std::nullopt;
    }
    // An empty file gives 0, which is still a value. Callers therefore test the optional itself
    // and not the number.
    return static_cast<int64_t>(fs::file_size(path, ec));
}

// The optional keeps user 0, which is valid, apart from a rejected text. On rejection the usage
// error is already out, so the caller just returns kExitUsage.
std::optional<int32_t> user_id(Context &ctx, const std::string &text) {
    auto v = parse_number(text, 0, INT32_MAX);
    if (!v) {
        usage_error(ctx, "user ids are whole numbers 0.." + std::to_string(INT32_MAX) + ", not " + text);
        return std::nullopt;
    }
    return static_cast<int32_t>(*v);
}

// Follows the same contract as user_id: finger 0 is a valid value, and an empty result means the
// error has been reported.
std::optional<int32_t> finger_index(Context &ctx, const std::string &text) {
    auto v = parse_number(text, 0, 9);
    if (!v) {
        usage_error(ctx, "finger index must be 0 to 9, not " + text);
        return std::nullopt;
    }
    return static_cast<int32_t>(*v);
}

// The part after the last slash of either kind: "/data/a.txt" gives "a.txt" and a bare name gives
// itself. A path ending in a slash gives an empty text, which download_target turns down.
std::string leaf_of(const std::string &device_path) {
    size_t slash = device_path.find_last_of("/\\");
    return slash == std::string::npos ? device_path : device_path.substr(slash + 1);
}

// The folder to list when looking for a file: "/data/a.txt" gives "/data", while "/a.txt" and a
// bare "a.txt" both give "/".
std::string parent_of(const std::string &device_path) {
    size_t slash = device_path.find_last_of('/');
    if (slash == std::string::npos) return "/";
    return slash == 0 ? "/" : device_path.substr(0, slash);
}

// One line of a listing, with the path text just as the library handed it out.
struct Entry {
    std::string path;
    int32_t size;
};

// The listing of a device folder; result of the first call in r.
std::vector<Entry> list_dir(Context &ctx, const std::string &dir, int32_t &r) {
    // An empty list has two meanings that only r tells apart: with r 0 the folder has no entries,
    // otherwise the listing itself failed. A nonzero result from a later call simply ends the list
    // and does not change r.
    std::vector<Entry> out;
    char entry[TESSEL_INFO_TEXT_SIZE + 1] = {};
    int32_t size = 0;
    // The first call fetches the listing into the library; each next one hands
    // out an entry, and -3 then means "no further entry".
    r = Tessel_file_getlist(ctx.dev_id, dir.c_str(), entry, &size, 0, ctx.opt.timeout);
    if (r != 0) return out;
    while (Tessel_file_getlist(ctx.dev_id, dir.c_str(), entry, &size, 1, ctx.opt.timeout) == 0) out.push_back({entry, size});
    return out;
}

// Bytes done so far for the connected terminal, or -1 when the library has no figure, which is how
// Progress expects an unknown position.
int64_t process_position(Context &ctx) {
    int32_t offset = 0;
    return Tessel_get_process(ctx.dev_id, &offset) == 0 ? offset : -1;
}

// Runs a transfer that the library reports through Tessel_get_process.
int32_t with_bar(Context &ctx, const std::string &label, int64_t total, const std::string &what,
                 const std::function<int32_t()> &call, const std::function<void()> &cleanup = {}) {
    // Lives for the whole call and is torn down when this function returns, so the bar is gone
    // before the caller prints a result or an error.
    Progress bar(ctx, label, total, [&ctx] { return process_position(ctx); });
    return run_blocking(ctx, what, call, cleanup);
}

#if defined(__linux__)
// How far this process has read the file at path: the position of the
// descriptor the library opened it with. The library reports no offset for
// the firmware pulls, and this is as good.
int64_t read_position_of(const std::string &path) {
    std::error_code ec;
    // The links under /proc/self/fd hold resolved absolute paths, so a relative name such as
    // "fw.bin" must be resolved before it can match.
    fs::path want = fs::canonical(path, ec);
    if (ec) return -1;
    for (const auto &fd : fs::directory_iterator("/proc/self/fd", ec)) {
        // Kept apart from the loop's own error code, because a descriptor may close between being
        // listed and being read. Such an entry is skipped and the search goes on.
        std::error_code e2;
        if (fs::read_symlink(fd.path(), e2) != want || e2) continue;
        // The kernel writes the offset in this file as "pos:" followed by a decimal number. The
        // loop below reads word by word until it meets that key; with "pos: 4096" it returns 4096.
        // The first descriptor open on the file decides.
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        std::string key;
        int64_t pos = -1;
        while (info >> key)
            if (key == "pos:" && info >> pos) return pos;
    }
    // Reached when no descriptor is open on the file, for example between two pulls; the position
    // is then unknown, not zero.
    return -1;
}
#else
// There is no /proc lookup on other systems, so the position of an update stays unknown there.
int64_t read_position_of(const std::string &) { return -1; }
#endif

// Tessel_dev_update refuses with -4 while an update is announced or being
// pulled, and otherwise fails to open a path below the (regular) image file
// with -3 without touching anything: a probe of the update state through the
// C interface.
int32_t wait_for_update(Context &ctx, const std::string &image, int64_t size, int64_t wait_ms) {
    // For an image "fw.bin" this is "fw.bin/.probe", a path that cannot exist because its parent
    // is a regular file. The caller has checked that with readable_file.
    const std::string probe = image + "/.probe";
    Progress bar(ctx, "update", size, [&image] { return read_position_of(image); });
    // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int32_t r = Tessel_dev_update(ctx.dev_id, probe.c_str());
        // Only -4 keeps the loop going. The -3 from the impossible path means that no update is
        // pending any more and becomes 0; another result goes back to the caller as it is.
        if (r != -4) return r == -3 ? 0 : r;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Looked at after the probe, so an update that finishes just at the limit still counts as
        // done, and even a wait of 1 ms gets one probe. The -2 is then reported like a failed
        // library call.
        if (ms >= wait_ms) return -2;
        // 1 is this function's own mark for an interruption, which the update command tests before
        // it treats a nonzero result as a failure.
        if (stopped()) return 1;
        // Sets the pace of the probes; a stop or the end of the update is noticed after about 20
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The common shape of a command with one short library call. The call runs only after begin has
// succeeded, so a lambda that holds ctx by reference reads the dev_id of the terminal just
// connected. The messages are built by the caller beforehand.
int simple(Context &ctx, Op op, const std::string &what, const std::string &done, const std::function<int32_t()> &call) {
    if (int s = begin(ctx, Terminal::kRequired)) return s;
    int32_t r = call();
    if (r != 0) return fail(ctx, op, r, what);
    return ok(ctx, done);
}

void add_ls_command(CLI::App &app, Commands &commands) {
    Str dir = str();
    CLI::App *c = app.add_subcommand("ls", "list a device folder (--json: an array)");
    c->add_option("DIR", *dir, "the folder, e.g. /data")->required();
    commands.push_back({c, [dir](Context &ctx) -> int {
        if (int s = begin(ctx, Terminal::kRequired)) return s;
        int32_t r = 0;
        // The result in r must be looked at before the entries, since a failed listing and an
        // empty folder both give no entries.
        auto entries = list_dir(ctx, *dir, r);
        if (r != 0) return fail(ctx, Op::kList, r, "cannot list " + *dir);
        std::vector<Json> items;
        std::vector<std::vector<std::string>> rows;
        for (const auto &e : entries) {
            Json j;
            put_text(j, "path", e.path);
            j["size"] = e.size;
            items.push_back(j);
            rows.push_back({std::to_string(e.size), e.path});
        }
        // An empty folder prints no table header, only "0 entries"; a single file is counted as "1
        // entry".
        std::string text = rows.empty() ? std::string() : table({"SIZE", "PATH"}, rows);
        text += std::to_string(rows.size()) + (rows.size() == 1 ? " entry\n" : " entries\n");
        ctx.out.list(items, text);
        return kExitOk;
    }});
}

void add_mkdir_command(CLI::App &app, Commands &commands) {
    Str dir = str();
    CLI::App *c = app.add_subcommand("mkdir", "create a device folder (and the ones above it)");
    c->add_option("DIR", *dir)->required();
    commands.push_back({c, [dir](Context &ctx) -> int {
        // The inner lambda may hold ctx and dir by reference, because simple runs it before
        // returning.
        return simple(ctx, Op::kMkdir, "cannot create " + *dir, "created " + *dir,
                      [&] { return Tessel_file_mkdir(ctx.dev_id, dir->c_str(), ctx.opt.timeout); });
    }});
}

void add_rm_command(CLI::App &app, Commands &commands) {
    Str path = str();
    CLI::App *c = app.add_subcommand("rm", "delete a device file");
    c->add_option("PATH", *path)->required();
    commands.push_back({c, [path](Context &ctx) -> int {
        // Written out instead of going through simple, because the listing has to come between
        // connecting and deleting.
        if (int s = begin(ctx, Terminal::kRequired)) return s;
        const std::string what = "cannot delete " + *path;
        // The terminal does not answer the delete of a missing file; its
        // folder's listing tells at once.
        int32_t lr = 0;
        // An entry matches by its full path or by its last part, so "/data/a.txt" is found whether
        // the listing says "/data/a.txt" or just "a.txt".
        bool listed = false;
        for (const auto &e : list_dir(ctx, parent_of(*path), lr))
            listed = listed || e.path == *path || leaf_of(e.path) == leaf_of(*path);
        // Only a listing that worked can prove the file missing. When the folder could not be
        // listed, the delete is tried anyway and its own result decides.
        if (lr == 0 && !listed)
            return fail_local(ctx, kExitNotFound, what + ": the terminal has no file " + *path + " (not in the listing of " + parent_of(*path) + ")");
        int32_t r = Tessel_file_delete(ctx.dev_id, path->c_str(), ctx.opt.timeout);
        if (r != 0) return fail(ctx, Op::kDelete, r, what);
        return ok(ctx, "deleted " + *path);
    }});
}

void add_mv_command(CLI::App &app, Commands &commands) {
    Str from = str(), to = str();
    CLI::App *c = app.add_subcommand("mv", "rename a device file");
    c->add_option("OLD", *from)->required();
    c->add_option("NEW", *to)->required();
    commands.push_back({c, [from, to](Context &ctx) -> int {
        return simple(ctx, Op::kRename, "cannot rename " + *from + " to " + *to, "renamed " + *from + " to " + *to,
                      [&] { return Tessel_file_rename(ctx.dev_id, from->c_str(), to->c_str(), ctx.opt.timeout); });
    }});
}

// Where a download goes: into LOCAL, or into the folder LOCAL names under the
// file's own name. Empty, after a usage error, when it cannot be written.
std::optional<fs::path> download_target(Context &ctx, const std::string &remote, const std::string &local) {
    // Checked even when LOCAL names a file: "/data/" has no last part at all, and ".." joined to a
    // local folder would point at the folder above it.
    const std::string name = leaf_of(remote);
    if (name.empty() || name == "." || name == "..") {
        usage_error(ctx, "not a file path on the terminal: " + remote);
        return std::nullopt;
    }
    std::error_code ec;
    fs::path target = local;
    // A trailing slash counts as a folder even when nothing by that name exists. "out/" without
    // such a folder becomes "out/a.txt", and the folder check below then reports "out" instead of
    // a file named "out" being made.
    bool into_folder = fs::is_directory(target, ec) || local.back() == '/' || local.back() == '\\';
    if (into_folder) target /= name;
    // Asked again after the name was added, because the chosen folder may itself contain a folder
    // with the file's name.
    if (fs::is_directory(target, ec)) {
        usage_error(ctx, "cannot write " + target.string() + ": it is a folder");
        return std::nullopt;
    }
    // A bare "a.txt" has an empty parent path, which means the current folder.
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (!fs::is_directory(folder, ec)) {
        usage_error(ctx, "cannot write " + target.string() + ": no folder " + folder.string());
        return std::nullopt;
    }
    return target;
}

// Written under a temporary name beside the target and renamed only when
// whole: the final name never holds a part.
int download_into_place(Context &ctx, const std::string &remote, const fs::path &target, int64_t total,
                        const std::string &what) {
    std::error_code ec;
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // For target "out/a.txt" and process 4242 this is "out/.a.txt.tessel-4242.part". Being in the
    // target's folder keeps the later rename within one file system, and the process id keeps two
    // runs at the same time from writing to one file.
    fs::path part = folder / ("." + target.filename().string() + ".tessel-" + std::to_string(getpid()) + ".part");
    const std::string part_text = part.string();
    int32_t r = with_bar(
        ctx, "get " + leaf_of(remote), total, what,
        [&] { return Tessel_file_get(ctx.dev_id, remote.c_str(), part_text.c_str(), ctx.opt.timeout); },
        [part] {
            std::error_code e;
            fs::remove(part, e);
        });
    if (r != 0) {
        // Covers a transfer that failed and returned. Removing a file that was not created is no
        // error here.
        fs::remove(part, ec);
        return fail(ctx, Op::kDownload, r, what);
    }
    // An existing file under the target name is replaced only at this point, so a failed download
    // leaves it as it was.
    fs::rename(part, target, ec);
    if (ec) {
        fs::remove(part, ec);
        return fail_local(ctx, kExitFailure, what + ": cannot rename the finished download into place: " + ec.message());
    }
    // The size reported is that of the file now on disk, not the one the listing gave beforehand.
    int64_t got = static_cast<int64_t>(fs::file_size(target, ec));
    Json j{{"done", "downloaded"}, {"from", remote}, {"to", target.string()}, {"size", got}};
    ctx.out.result(j, "downloaded " + remote + " to " + target.string() + " (" + std::to_string(got) + " bytes)");
    return kExitOk;
}

int run_get(Context &ctx, const std::string &remote, const std::string &local) {
    // The local side is settled before the terminal is contacted, so a target that cannot be
    // written costs no connection.
    auto target = download_target(ctx, remote, local);
    if (!target) return kExitUsage;
    if (int s = begin(ctx, Terminal::kRequired)) return s;
    const std::string what = "cannot download " + remote + " to " + target->string();
    // The listing of its folder says whether the file is there and how
    // big it is, so a missing file is named at once and the bar has a total.
    int32_t lr = 0;
    // -1 stands for "not seen in the listing". It cannot be 0, because an empty file on the
    // terminal has that size and must still be downloaded.
    int64_t total = -1;
    for (const auto &e : list_dir(ctx, parent_of(remote), lr))
        if (e.path == remote || leaf_of(e.path) == leaf_of(remote)) total = e.size;
    if (lr == 0 && total < 0)
        return fail_local(ctx, kExitNotFound, what + ": the terminal has no file " + remote + " (not in the listing of " + parent_of(remote) + ")");
    // A listing that ended with -2 stops the command here. After another listing error the
    // download is still tried, with total -1 because the size is not known.
    if (lr == -2) return fail(ctx, Op::kList, lr, what);
    return download_into_place(ctx, remote, *target, total, what);
}

void add_get_command(CLI::App &app, Commands &commands) {
    Str remote = str(), local = str();
    CLI::App *c = app.add_subcommand("get", "download a file; into a folder it keeps its name");
    c->add_option("DEVPATH", *remote, "the file on the terminal")->required();
    c->add_option("LOCAL", *local, "a local file, or a folder to put it in")->required();
    commands.push_back({c, [remote, local](Context &ctx) -> int { return run_get(ctx, *remote, *local); }});
}

void add_put_command(CLI::App &app, Commands &commands) {
    Str local = str(), remote = str();
    CLI::App *c = app.add_subcommand("put", "upload a file (empty ones too); DEVPATH ending in / keeps its name");
    c->add_option("LOCAL", *local)->required();
    c->add_option("DEVPATH", *remote)->required();
    commands.push_back({c, [local, remote](Context &ctx) -> int {
        auto size = readable_file(ctx, *local);
        if (!size) return kExitUsage;
        std::string target = *remote;
        // "put a.txt /data/" uploads to "/data/a.txt". Without the trailing slash DEVPATH is taken
        // as the full name, even if it names a folder.
        if (!target.empty() && target.back() == '/') target += fs::path(*local).filename().string();
        if (int s = begin(ctx, Terminal::kRequired)) return s;
        const std::string what = "cannot upload " + *local + " to " + target;
        // No cleanup is handed over, unlike for a download: an upload only reads the local file
        // and leaves nothing here to remove.
        int32_t r = with_bar(ctx, "put " + fs::path(*local).filename().string(), *size, what, [&] {
            return Tessel_file_send(ctx.dev_id, local->c_str(), target.c_str(), ctx.opt.timeout);
        });
        if (r != 0) return fail(ctx, Op::kUpload, r, what);
        Json j{{"done", "uploaded"}, {"from", *local}, {"to", target}, {"size", *size}};
        ctx.out.result(j, "uploaded " + *local + " to " + target + " (" + std::to_string(*size) + " bytes)");
        return kExitOk;
    }});
}

void add_update_command(CLI::App &app, Commands &commands) {
    Str image = str(), wait = std::make_shared<std::string>("120000");
    CLI::App *c = app.add_subcommand("update", "firmware update; waits until the terminal has pulled the whole image");
    c->add_option("IMAGE", *image)->required();
    c->add_option("--wait", *wait, "how long the terminal may take (default 120000 ms)")->type_name("MS");
    commands.push_back({c, [image, wait](Context &ctx) -> int {
        // The wait time and then the image are checked before the terminal is contacted, so a
        // mistake in either does not start an update.
        auto wait_ms = parse_number(*wait, 1, INT32_MAX);
        if (!wait_ms) return usage_error(ctx, "--wait wants milliseconds 1.." + std::to_string(INT32_MAX) + ", not " + *wait);
        auto size = readable_file(ctx, *image);
        if (!size) return kExitUsage;
        if (int s = begin(ctx, Terminal::kRequired)) return s;
        // wait_for_update polls the stop flag instead of sitting in run_blocking, so the handlers
        // must be installed before the update is announced.
        install_stop_handlers(ctx);
        const std::string what = "firmware update with " + *image;
        // Zero here means only that the update was accepted. Whether the image was taken is found
        // out by the wait that follows.
        int32_t r = Tessel_dev_update(ctx.dev_id, image->c_str());
        if (r != 0) return fail(ctx, Op::kUpdate, r, what);
        // The library serves the pulls only while this process runs, so stay
        // until the terminal has taken the whole image.
        r = wait_for_update(ctx, *image, *size, *wait_ms);
        if (r == 1) {
            Tessel_dev_update(ctx.dev_id, "");  // lets a later run start again
            return interrupted(ctx, what + " (the terminal keeps its old firmware)");
        }
        if (r != 0) return fail(ctx, Op::kUpdate, r, what);
        return ok(ctx, "firmware image " + *image + " (" + std::to_string(*size) + " bytes) taken by the terminal");
    }});
}

void add_doc_command(CLI::App &app, Commands &commands) {
    // The four functions take the same arguments, terminal, path and timeout, so one pointer type
    // holds them; TESSEL_CALL must be part of it to match their calling convention. Being static,
    // the map outlives this function and the lambda uses it without a capture.
    static const std::map<std::string, int32_t(TESSEL_CALL *)(int32_t, const char *, int32_t)> kinds = {
        {"att", Tessel_send_att_doc}, {"rule", Tessel_send_att_rule},
        {"note", Tessel_send_att_note}, {"access", Tessel_send_access_doc}};
    Str kind = str(), file = str();
    CLI::App *c = app.add_subcommand("doc", "send a document: att | rule | note | access");
    // The check limits KIND to the keys of the map above, so the at() in the command finds its
    // entry. A new kind has to be added in both places and in the help text.
    c->add_option("KIND", *kind)->required()->check(CLI::IsMember({"att", "rule", "note", "access"}));
    c->add_option("FILE", *file)->required();
    commands.push_back({c, [kind, file](Context &ctx) -> int {
        auto size = readable_file(ctx, *file);
        if (!size) return kExitUsage;
        if (int s = begin(ctx, Terminal::kRequired)) return s;
        const std::string what = "cannot send the " + *kind + " document " + *file;
        auto send = kinds.at(*kind);
        int32_t r = with_bar(ctx, "doc " + *kind, *size, what,
                             [&] { return send(ctx.dev_id, file->c_str(), ctx.opt.timeout); });
        if (r != 0) return fail(ctx, Op::kDocument, r, what);
        return ok(ctx, "sent " + *kind + " document " + *file);
    }});
}

void add_photo_commands(CLI::App &app, Commands &commands) {
    CLI::App *photo = app.add_subcommand("photo", "a user's photo on the terminal");
    photo->require_subcommand(1);
    Str user = str(), file = str();
    CLI::App *send = photo->add_subcommand("send", "send USER's photo");
    send->add_option("USER", *user, "user id, 0 or more")->required();
    send->add_option("FILE", *file)->required();
    commands.push_back({send, [user, file](Context &ctx) -> int {
        // User and file are both checked before begin, and the first one that fails is the one
        // reported.
        auto id = user_id(ctx, *user);
        if (!id) return kExitUsage;
        auto size = readable_file(ctx, *file);
        if (!size) return kExitUsage;
        if (int s = begin(ctx, Terminal::kRequired)) return s;
        const std::string what = "cannot send the photo of user " + *user;
        int32_t r = with_bar(ctx, "photo", *size, what,
                             [&] { return Tessel_send_att_photo(ctx.dev_id, *id, file->c_str(), ctx.opt.timeout); });
        if (r != 0) return fail(ctx, Op::kPhoto, r, what);
        return ok(ctx, "sent the photo of user " + std::to_string(*id));
    }});
    // The delete command has its own string, so parsing it does not touch the user given to send.
    Str rm_user = str();
    CLI::App *rm = photo->add_subcommand("rm", "delete USER's photo");
    rm->add_option("USER", *rm_user, "user id, 0 or more")->required();
    commands.push_back({rm, [rm_user](Context &ctx) -> int {
        auto id = user_id(ctx, *rm_user);
        if (!id) return kExitUsage;
        // id is a local of this lambda and the call holds it by reference, which works because
        // simple runs the call before it returns.
        return simple(ctx, Op::kDeletePhoto, "cannot delete the photo of user " + *rm_user,
                      "deleted the photo of user " + std::to_string(*id),
                      [&] { return Tessel_delete_att_photo(ctx.dev_id, *id, ctx.opt.timeout); });
    }});
}

void add_finger_commands(CLI::App &app, Commands &commands) {
    CLI::App *finger = app.add_subcommand("finger", "a user's fingerprint templates on the terminal");
    finger->require_subcommand(1);
    Str user = str(), index = str(), file = str();
    CLI::App *send = finger->add_subcommand("send", "send finger INDEX (0-9) of USER");
    send->add_option("USER", *user, "user id, 0 or more")->required();
    send->add_option("INDEX", *index, "finger 0 to 9")->required();
    send->add_option("FILE", *file)->required();
    commands.push_back({send, [user, index, file](Context &ctx) -> int {
        // Checked in the order the arguments are typed, user, index, file, and before connecting.
        // With a bad user and a bad index only the user is reported.
        auto id = user_id(ctx, *user);
        if (!id) return kExitUsage;
        auto k = finger_index(ctx, *index);
        if (!k) return kExitUsage;
        auto size = readable_file(ctx, *file);
        if (!size) return kExitUsage;
        if (int s = begin(ctx, Terminal::kRequired)) return s;
        const std::string what = "cannot send finger " + *index + " of user " + *user;
        int32_t r = with_bar(ctx, "finger", *size, what, [&] {
            return Tessel_send_att_finger(ctx.dev_id, *id, *k, file->c_str(), ctx.opt.timeout);
        });
        if (r != 0) return fail(ctx, Op::kFinger, r, what);
        return ok(ctx, "sent finger " + std::to_string(*k) + " of user " + std::to_string(*id));
    }});
    // Separate from the strings of send, as with photo rm; there is no file, since a deletion
    // needs only the user and the finger.
    Str rm_user = str(), rm_index = str();
    CLI::App *rm = finger->add_subcommand("rm", "delete finger INDEX (0-9) of USER");
    rm->add_option("USER", *rm_user, "user id, 0 or more")->required();
    rm->add_option("INDEX", *rm_index, "finger 0 to 9")->required();
    commands.push_back({rm, [rm_user, rm_index](Context &ctx) -> int {
        auto id = user_id(ctx, *rm_user);
        if (!id) return kExitUsage;
        auto k = finger_index(ctx, *rm_index);
        if (!k) return kExitUsage;
        return simple(ctx, Op::kDeleteFinger, "cannot delete finger " + *rm_index + " of user " + *rm_user,
                      "deleted finger " + std::to_string(*k) + " of user " + std::to_string(*id),
                      [&] { return Tessel_delete_att_finger(ctx.dev_id, *id, *k, ctx.opt.timeout); });
    }});
}

}  // namespace

// As with the device commands, this order is the order of the subcommands in the help.
void add_file_commands(CLI::App &app, Commands &commands) {
    add_ls_command(app, commands);
    add_mkdir_command(app, commands);
    add_rm_command(app, commands);
    add_mv_command(app, commands);
    add_get_command(app, commands);
    add_put_command(app, commands);
    add_update_command(app, commands);
    add_doc_command(app, commands);
    add_photo_commands(app, commands);
    add_finger_commands(app, commands);
}

}  // namespace tessel_cli
