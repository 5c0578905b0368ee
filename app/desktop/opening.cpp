/*
 * Checks each way the page reaches outside the web view, then hands the launch to the main thread.
 * outside_link and shown_folder turn the page's argument into a URL or a folder, or fail with a
 * message for the page. The commands run those checks on the calling thread and pass only the
 * launch to call_on_main. exists_reply answers with a JSON array of booleans, one per path, in the
 * order given.
 */
#include "app/desktop/opening.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/desktop/navigation.h"
#include "app/transfers/download_folder.h"
#include "app/web_url.h"
#include "config/deployment.h"
#include "platform/main_thread.h"
#include "platform/opener.h"

namespace app {
namespace {

// stat follows symbolic links, so a link to a regular file counts as one; a missing path or a
// dangling link gives false.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

common::Result<std::string> outside_link(const std::string& text, const std::string& support_address) {
    WebUrl url = TRY(parse_url(text));
    if (url.scheme == "https") return url.text();
    if (url.scheme == "mailto") {
        // The recipient must equal the support address exactly; any other mail address fails,
        // whatever else the link holds.
        if (url.path != support_address) return common::fail("only a message to " + support_address + " opens");
        return url.text();
    }
    return common::fail("only https links open outside");
}

common::Result<std::string> shown_folder(const std::string& rel) {
    std::filesystem::path joined = download_folder() / TRY(sanitize_relative_path(rel));
    std::filesystem::path target = joined;
    // A path that is not a folder, such as "clips/a.mxf" naming a file, falls back to its parent,
    // here "clips".
    if (!is_folder(joined)) {
        // A path with no parent, or one that is its own parent like the root, has nothing to fall
        // back to.
        if (!joined.has_parent_path() || joined.parent_path() == joined) return common::fail("no folder");
        target = joined.parent_path();
    }
    if (!is_folder(target)) return common::fail("that folder isn't there");
    return target.string();
}

// For ["a", "b"] where only b is a regular file the reply is "[false,true]"; an empty list gives
// "[]".
std::string exists_reply(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ',';
        out += is_regular_file(paths[i]) ? "true" : "false";
    }
    return out + "]";
}

// The checks run on the calling thread; only the launch is GTK's.
CommandResult open_command(const CommandArgs& args) {
    std::string link = TRY(outside_link(args.text("url"), config::deployment().support_address));
    // An https address on the media server's port, or on a loopback host at that port, passes
    // outside_link, so this second check is still needed.
    if (media_server_address(link)) return common::fail("the media server's addresses don't open outside");
    TRY(platform::call_on_main([&link] { return platform::open_default(link); }));
    return Reply::null();
}

CommandResult show_command(const CommandArgs& args) {
    std::string folder = TRY(shown_folder(args.text("rel")));
    TRY(platform::call_on_main([&folder] { return platform::open_default(platform::file_uri(folder)); }));
    return Reply::null();
}

CommandResult exists_command(const CommandArgs& args) { return Reply::json_text(exists_reply(args.text_list("paths"))); }

CommandResult reveal_command(const CommandArgs& args) {
    const std::string& path = args.text("path");
    if (!is_regular_file(path)) return common::fail("that clip isn't where it was");
    std::error_code ec;
    // The absolute form is used when it can be made; otherwise the path goes as the page gave it.
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::filesystem::path file = ec ? std::filesystem::path(path) : absolute;
    TRY(platform::call_on_main([&file] { return platform::reveal_file(file); }));
    return Reply::null();
}

}  // namespace app
