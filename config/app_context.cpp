#include "config/app_context.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "config/deployment.h"

namespace config {
namespace {

constexpr std::string_view version_text = "0.3.5";

// The program's own name in the map of manifests; no service uses it.
constexpr const char* app_manifest_name = "__app__";

constexpr const char* local_index_html =
    "<!doctype html><meta charset=utf-8><title>Quillfen</title><body></body>";

std::once_flag context_once;
std::unique_ptr<AppContext> installed;  // set once, never replaced

bool read_number(std::string_view digits, uint64_t& out) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
}

bool identifiers_ok(std::string_view text) {
    if (text.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A small 32 x 32 badge: the brand colour on a rounded square.
std::vector<uint8_t> make_window_icon() {
    std::vector<uint8_t> pixels(32 * 32 * 4);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            int dx = std::max({6 - x, x - 25, 0}), dy = std::max({6 - y, y - 25, 0});
            bool inside = dx * dx + dy * dy <= 36;
            uint8_t* p = &pixels[static_cast<size_t>(y * 32 + x) * 4];
            p[0] = 0xff, p[1] = 0x3d, p[2] = 0x63, p[3] = inside ? 0xff : 0;
        }
    }
    return pixels;
}

std::string site_host() {
    auto parts = split_url(deployment().site_origin);
    return parts ? parts->hostname : std::string();
}

}  // namespace

std::string SemVer::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

common::Result<SemVer> parse_semver(std::string_view text) {
    auto bad = [&] { return common::fail("version", std::string(text) + " is not a semantic version"); };
    SemVer v;
    std::string_view rest = text;
    if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        if (!identifiers_ok(v.build)) return bad();
    }
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        if (!identifiers_ok(v.pre)) return bad();
    }
    size_t d1 = rest.find('.'), d2 = d1 == rest.npos ? rest.npos : rest.find('.', d1 + 1);
    if (d2 == rest.npos) return bad();
    if (!read_number(rest.substr(0, d1), v.major) || !read_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !read_number(rest.substr(d2 + 1), v.patch))
        return bad();
    return v;
}

common::Result<AppContext> make_app_context() {
    AppContext c;
    c.product_name = "Quillfen";
    c.version = TRY(parse_semver(version_text));
    c.identifier = "app.quillfen.desktop";
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"};
    c.services = nlohmann::json::object();
    c.services["deep-link"] = {{"desktop", {{"schemes", {"quillfen"}}}}};
    c.services["updater"] = {{"endpoints", {update_endpoint()}}, {"pubkey", deployment().updater_pubkey}};
    c.assets["/index.html"] = local_index_html;
    c.package_name = "quillfen-desktop";
    c.authors = "Quillfen";
    c.description = "Quillfen Desktop — a small window onto " + site_host() +
                    " whose native part carries uploads through sleep and restarts.";
    c.manifests[app_manifest_name] = program_manifest();
    c.access = build_access_list(deployment().site_origin, preview_host_pattern());
    c.window_icon = make_window_icon();
    return c;
}

void install_app_context(AppContext context) {
    std::call_once(context_once, [&] { installed = std::make_unique<AppContext>(std::move(context)); });
}

const AppContext& app_context() {
    std::call_once(context_once, [] {
        auto made = make_app_context();
        if (!made) {
            std::fprintf(stderr, "the generated context failed during creation: %s\n", made.error().c_str());
            std::exit(101);
        }
        installed = std::make_unique<AppContext>(*std::move(made));
    });
    return *installed;
}

}  // namespace config
