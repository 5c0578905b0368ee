/*
 * Keeps the model catalogue and answers which model to use and whether its file is already on
 * disk. The catalogue is rebuilt on each call, from a test override when one is set and otherwise
 * from the built-in published list. model_installed first compares the file's length with the
 * catalogue size, then a stamp file, and hashes the whole file only when the stamp does not match,
 * writing a fresh stamp after a good hash. choose_model picks an id, looks up its spec and install
 * state, and adds the installed small model as a fallback.
 */
#include "engine/transcription/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "common/text.h"
#include "config/model_repository.h"
#include "platform/paths.h"
#include "speechlib/qfwhisper.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// Guards only the test override; the built-in list needs no lock because it is rebuilt on each
// call.
std::mutex catalogue_mutex;
std::vector<ModelSpec> test_catalogue;  // guarded by catalogue_mutex

// The file name and URL come from the id alone, so an id of tiny gives ggml-tiny.bin under the
// repository base from config.
ModelSpec published(std::string id, std::string sha256, std::string label, uint64_t size) {
    std::string file = "ggml-" + id + ".bin";
    std::string url = config::model_repository_base() + "/whisper.cpp/resolve/main/" + file;
    return {std::move(id), std::move(file), std::move(url), std::move(sha256), std::move(label), size};
}

// A stamp or "measured.json": small files of the program's own.
std::optional<std::string> read_small_file(const fs::path& path) {
    // Files over 1 MiB, missing files and read failures all come back as nothing, so callers treat
    // them as absent.
    auto bytes = common::read_regular_file(path, 1024 * 1024);
    if (!bytes || !*bytes) return std::nullopt;
    return std::move(**bytes);
}

}  // namespace

std::vector<ModelSpec> model_catalogue() {
    {
        std::lock_guard lock(catalogue_mutex);
        if (!test_catalogue.empty()) {
            std::vector<ModelSpec> specs = test_catalogue;
            // Only id, sha256, label and size are taken from a test entry; file and url are
            // rebuilt by the same rule as the published models.
            for (ModelSpec& spec : specs) spec = published(spec.id, spec.sha256, spec.label, spec.size);
            return specs;
        }
    }
    return {
        published(large_model_id, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
                  "Whisper large-v3-turbo (q5_0), the server's model", 574041195),
        published(small_model_id, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b",
                  "Whisper small, for slower computers", 487601967),
    };
}

void set_model_catalogue_for_tests(std::vector<ModelSpec> specs) {
    std::lock_guard lock(catalogue_mutex);
    test_catalogue = std::move(specs);
}

common::Result<fs::path> models_dir() { return TRY(platform::app_data_folder()) / "models"; }

// Linear search over a freshly built catalogue; the first entry with the id wins.
std::optional<ModelSpec> find_model_spec(const std::string& id) {
    for (ModelSpec& spec : model_catalogue())
        if (spec.id == id) return std::move(spec);
    return std::nullopt;
}

// A missing file, bad JSON or a non-object all give an empty map, which callers read as nothing
// measured.
MeasuredSpeeds read_measured(const fs::path& folder) {
    auto text = read_small_file(folder / "measured.json");
    if (!text) return {};
    auto value = common::parse_json_text(*text);
    if (!value || !value->is_object()) return {};
    MeasuredSpeeds speeds;
    for (const auto& [key, number] : value->items()) {
        if (!number.is_number()) return {};  // one bad value spoils the whole file
        speeds[key] = number.get<double>();
    }
    return speeds;
}

std::string measured_text(const MeasuredSpeeds& speeds) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, factor] : speeds) object[id] = factor;
    return common::dump_json(object);
}

// Reads in 4 MiB pieces and retries reads cut short by a signal. The result is lowercase hex, two
// characters per digest byte (64 for SHA-256), so it can be compared directly with catalogue
// digests.
common::Result<std::string> hash_model_file(const fs::path& path) {
    auto file = common::open_regular(path);
    if (!file) return common::fail(path.string(), file.error());
    const int fd = file->get();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return common::fail("SHA-256 is not available");
    std::vector<unsigned char> buffer(4 * 1024 * 1024);
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return common::fail(common::os_error_text(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<size_t>(n));
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), sum, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", sum[i]);
    return hex;
}

// The stamp joins the digest with the file's size and nanosecond modification time. Any rewrite or
// touch of the model changes it, so the stored stamp no longer matches and the file is hashed
// again. The text must match byte for byte what stamp_model_verified wrote.
std::string expected_stamp(const ModelSpec& spec, const fs::path& model_path) {
    struct stat status {};
    if (::stat(model_path.c_str(), &status) != 0) return spec.sha256 + " 0 None";
    return fmt::format("{} {} Some(SystemTime {{ tv_sec: {}, tv_nsec: {} }})", spec.sha256,
                       static_cast<uint64_t>(status.st_size), static_cast<int64_t>(status.st_mtim.tv_sec),
                       static_cast<int64_t>(status.st_mtim.tv_nsec));
}

std::optional<fs::path> model_installed(const fs::path& folder, const ModelSpec& spec) {
    fs::path model = folder / spec.file;
    struct stat status {};
    if (::stat(model.c_str(), &status) != 0) return std::nullopt;
    // The length alone rules out a partial or foreign file without reading it.
    if (static_cast<uint64_t>(status.st_size) != spec.size) return std::nullopt;
    std::string stamp = expected_stamp(spec, model);
    fs::path stamp_path = folder / (spec.file + ".verified");
    // A matching stamp means this exact file already passed the digest check, so the
    // multi-hundred-megabyte read is skipped.
    if (read_small_file(stamp_path) == stamp) return model;
    auto digest = hash_model_file(model);
    if (!digest || *digest != spec.sha256) return std::nullopt;
    // Stamped only after a successful hash; a file with the wrong digest is reported as not
    // installed and leaves the stamp as it was.
    return stamp_model_verified(folder, spec);
}

fs::path stamp_model_verified(const fs::path& folder, const ModelSpec& spec) {
    fs::path model = folder / spec.file;
    fs::path stamp_path = folder / (spec.file + ".verified");
    // Replaced whole: a check that runs at the same time reads the old stamp or the new one.
    (void)common::replace_file(stamp_path, expected_stamp(spec, model),
                               platform::made_records_folder());  // best effort: without it the next look hashes again
    return model;
}

// Order of choice: an explicit id; then a measured large factor above 1.0 picks small; then Apple
// silicon with at least 7.5 GiB picks large; otherwise small. For example, no id, factor 1.3 gives
// small whatever the hardware.
ModelChoice choose_model(const fs::path& folder, const std::optional<std::string>& model_id,
                         std::optional<double> large_factor, const HardwareInfo& hardware) {
    std::string candidate;
    if (model_id) {
        candidate = *model_id;
    } else if (large_factor && *large_factor > 1.0) {
        candidate = small_model_id;
    } else if (hardware.apple_silicon && hardware.memory_gib >= 7.5) {
        candidate = large_model_id;
    } else {
        candidate = small_model_id;
    }
    auto spec = find_model_spec(candidate);
    // An id that is not in the catalogue falls back to the large model's spec.
    if (!spec) spec = find_model_spec(large_model_id);
    ModelChoice choice{*spec, model_installed(folder, *spec), std::nullopt};
    // Any choice other than small gets the small model as a fallback, but only when the small
    // model is already installed.
    if (choice.spec.id != small_model_id) {
        if (auto small = find_model_spec(small_model_id)) {
            if (auto path = model_installed(folder, *small)) choice.fallback = InstalledModel{*small, *path};
        }
    }
    return choice;
}

ModelChoice choose_model(const fs::path& folder, const std::optional<std::string>& model_id,
                         std::optional<double> large_factor) {
    return choose_model(folder, model_id, large_factor, probe_hardware());
}

// Nothing measured for the large model gives nullopt, which leaves the choice to the hardware.
std::optional<double> measured_large_factor(const fs::path& folder) {
    MeasuredSpeeds speeds = read_measured(folder);
    auto it = speeds.find(large_model_id);
    if (it == speeds.end()) return std::nullopt;
    return it->second;
}

std::string whisper_version_text() {
    return "whisper.cpp " + common::lossy_utf8(qf_whisper_version());
}

}  // namespace engine
