#pragma once
// Saving page text, page data, a project's clip or a part of it to a place the
// user picks in the save dialog. The camera file itself is never written:
// choosing it as the destination is refused, whatever the spelling (camera
// cards ignore case, in folder names too). What is saved is written beside the
// destination and renamed over it only when whole; a file replaced keeps its
// mode, group, attributes, access list and links (a file with other names is
// written in place, as cp does). Links, pipes, devices and folders at the
// chosen name are refused. Thread-safe; qf_save blocks its
// thread (a task of the blocking pool) while the dialog is open and while the
// file is written, copied or cut.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "common/result.h"

namespace app {

// The dialog's answer: the chosen path, none when the user cancelled, or an
// error ("channel closed", "URL is not a valid path").
using SaveDialogAnswer = common::Result<std::optional<std::string>>;

// Asks for a destination, starting in folder with name suggested. Called off the main thread.
using SaveDialog = std::function<SaveDialogAnswer(const std::filesystem::path& folder, const std::string& name)>;

// Installs the dialog qf_save asks (tests answer it themselves); nullptr puts
// back the system's save dialog.
void set_save_dialog(SaveDialog dialog);

// The system's save dialog, shown on the main thread; waits until it closes.
// Never call it on the main thread.
SaveDialogAnswer ask_native_save_dialog(const std::filesystem::path& folder, const std::string& name);

// The answer for every kind of save when the chosen name is already something
// other than a file: nothing is written through a link or into a pipe, a
// device or a folder, nor put in its place.
inline constexpr char not_a_file_text[] =
    "That name belongs to a link, a folder, a pipe or a device, not a file — choose another name.";

// The page's base64: the standard alphabet; white space and "=" are skipped
// wherever they stand; a last group of one character is none.
std::optional<std::string> decode_page_base64(std::string_view text);

// The name the dialog suggests: "/", "\" and ":" each become "_".
std::string suggested_save_name(std::string name);

struct SaveArgs {
    std::string name;  // empty: the capability probe
    std::optional<std::string> text;
    std::optional<std::string> data_b64;
    std::optional<std::string> project;
    std::optional<uint64_t> n;
    std::optional<double> a;  // in and out points of a part, in seconds
    std::optional<double> b;
    std::optional<bool> compress;
};

// {"cut":true,"save":true}, {"cancelled":true} or {"bytes","name","ok","path"};
// errors are the page's texts.
[[nodiscard]] common::Result<nlohmann::json> qf_save(const SaveArgs& args);

CommandResult save_command(const CommandArgs& args);

}  // namespace app
