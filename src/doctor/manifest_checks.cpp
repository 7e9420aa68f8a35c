#include "doctor/manifest_checks.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/expected.h"

namespace quorvin::doctor {
namespace {

using nlohmann::json;

constexpr const char* kInstallStep =
    "scripts/install-host --user --executable /usr/bin/quorvin-ble-bridge "
    "(or install the quorvin-ble-bridge package)";
constexpr const char* kChromiumInstallStep =
    "scripts/install-host --user --browser chrome|chromium|edge|brave|vivaldi|opera "
    "--executable /usr/bin/quorvin-ble-bridge (or install the package of a build that allows your extension)";
constexpr std::string_view kOriginScheme = "chrome-extension://";

// The manifest as Firefox's JSON.parse reads it: strict JSON in UTF-8, nested as deep as it
// likes (the library reads and frees without recursion), and of a name given twice the last
// member counts (the library's objects keep the last one written).
Expected<json, std::string> parse_manifest(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& error) {
    // What follows the library's "[json.exception.parse_error.101] " is what a person reads.
    const std::string_view what = error.what();
    const auto end_of_tag = what.find("] ");
    return unexpected(std::string(end_of_tag == std::string_view::npos ? what : what.substr(end_of_tag + 2)));
  }
}

const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string joined(const std::vector<std::string>& faults) {
  std::string out;
  for (const std::string& fault : faults) out += (out.empty() ? "" : "; ") + fault;
  return out;
}

// What a manifest of either family must have alike: a JSON object, our name, an absolute path and
// the stdio type. Returns the object when the text is one, for the family's own checks.
const json* judge_common(const Expected<json, std::string>& parsed, std::string_view host_name,
                         ManifestVerdict& verdict) {
  if (!parsed) {
    verdict.faults.push_back("not JSON (" + parsed.error() + ")");
    return nullptr;
  }
  const json& manifest = *parsed;
  if (!manifest.is_object()) {
    verdict.faults.push_back("not a JSON object");
    return nullptr;
  }
  const std::string* name = string_member(manifest, "name");
  if (name == nullptr) {
    verdict.faults.push_back("no \"name\"");
  } else if (*name != host_name) {
    verdict.faults.push_back("\"name\" is \"" + *name + "\", not the file's name \"" + std::string(host_name) + "\"");
  }
  const std::string* path = string_member(manifest, "path");
  if (path == nullptr) {
    verdict.faults.push_back("no \"path\"");
  } else {
    verdict.path = *path;
    if (path->empty() || path->front() != '/') verdict.faults.push_back("\"path\" " + *path + " is not absolute");
  }
  const std::string* type = string_member(manifest, "type");
  if (type == nullptr || *type != "stdio") verdict.faults.push_back("\"type\" is not \"stdio\"");
  return &manifest;
}

// Chromium reads each entry as an extension URL pattern and refuses the whole manifest for one it
// cannot read or one that would match more than a fixed extension.
bool chromium_takes_origin(std::string_view entry) {
  if (!entry.starts_with(kOriginScheme)) return false;
  const std::string_view rest = entry.substr(kOriginScheme.size());
  const auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  return rest.substr(0, slash).find('*') == std::string_view::npos;
}

}  // namespace

std::vector<std::string> split_origins(std::string_view setting) {
  std::vector<std::string> origins;
  while (!setting.empty()) {
    const auto end = setting.find(',');
    if (const std::string_view origin = setting.substr(0, end); !origin.empty()) origins.emplace_back(origin);
    if (end == std::string_view::npos) break;
    setting.remove_prefix(end + 1);
  }
  return origins;
}

ManifestVerdict judge_chromium_manifest(std::string_view text, std::string_view host_name,
                                        const std::vector<std::string>& origins) {
  ManifestVerdict verdict;
  const auto parsed = parse_manifest(text);
  const json* manifest = judge_common(parsed, host_name, verdict);
  if (manifest == nullptr) return verdict;
  const std::string* description = string_member(*manifest, "description");
  if (description == nullptr || description->empty()) {
    verdict.faults.push_back("no \"description\" (Chromium refuses a manifest without one)");
  }
  const json* allowed = member(*manifest, "allowed_origins");
  if (allowed == nullptr || !allowed->is_array()) {
    verdict.faults.push_back("no \"allowed_origins\" list");
    return verdict;
  }
  std::vector<std::string> listed;
  for (const json& entry : *allowed) {
    if (!entry.is_string() || !chromium_takes_origin(entry.get_ref<const std::string&>())) {
      verdict.faults.push_back("\"allowed_origins\" holds " + entry.dump() +
                               ", which is no chrome-extension://<id>/ origin: Chromium refuses the whole manifest");
      continue;
    }
    listed.push_back(entry.get<std::string>());
  }
  for (const std::string& origin : origins) {
    if (std::find(listed.begin(), listed.end(), origin) == listed.end()) {
      verdict.faults.push_back("\"allowed_origins\" does not list " + origin);
    }
  }
  return verdict;
}

ManifestVerdict judge_manifest(std::string_view text, std::string_view host_name, std::string_view extension_id) {
  ManifestVerdict verdict;
  const auto parsed = parse_manifest(text);
  const json* manifest = judge_common(parsed, host_name, verdict);
  if (manifest == nullptr) return verdict;
  const json* allowed = member(*manifest, "allowed_extensions");
  const bool allows_us =
      allowed != nullptr && allowed->is_array() && std::any_of(allowed->begin(), allowed->end(), [&](const json& id) {
        return id.is_string() && id.get_ref<const std::string&>() == extension_id;
      });
  if (!allows_us) {
    verdict.faults.push_back("\"allowed_extensions\" does not list " + std::string(extension_id));
  }
  return verdict;
}

ManifestSurvey survey_manifests(const std::vector<ManifestPlace>& places, std::string_view host_name,
                                std::string_view extension_id, const std::vector<std::string>& chromium_origins) {
  ManifestSurvey survey;
  const std::string file_name = std::string(host_name) + ".json";
  bool found_usable = false;
  for (const ManifestPlace& place : places) {
    const std::filesystem::path file = place.dir / file_name;
    std::error_code error;
    if (!std::filesystem::exists(file, error)) continue;
    const std::string subject = "manifest " + file.string();
    if (!place.read_by_a_browser) {
      survey.checks.push_back({subject, CheckStatus::Warning, place.why_not,
                               "remove it; " + std::string(kInstallStep) + " puts one where it is read"});
      continue;
    }
    if (place.chromium && chromium_origins.empty()) {
      survey.checks.push_back(
          {subject, CheckStatus::Warning,
           "read by " + place.browser +
               ", but this bridge allows no Chromium-family extension: it answers every one \"Chromium caller … is "
               "not allowed\"",
           "remove it, or use a bridge built with -DQUORVIN_CHROMIUM_EXTENSION_ORIGINS=chrome-extension://<id>/ "
           "(your extension's id)"});
      continue;
    }
    const auto text = read_file(file);
    if (!text) {
      survey.checks.push_back(
          {subject, CheckStatus::Problem, "cannot be read", "make it readable: chmod 644 " + file.string()});
      continue;
    }
    ManifestVerdict verdict = place.chromium ? judge_chromium_manifest(*text, host_name, chromium_origins)
                                             : judge_manifest(*text, host_name, extension_id);
    if (verdict.faults.empty() && verdict.path && ::access(verdict.path->c_str(), X_OK) != 0) {
      verdict.faults.push_back("its \"path\" " + *verdict.path + " is not an executable file");
    }
    if (!verdict.faults.empty()) {
      survey.checks.push_back({subject, CheckStatus::Problem,
                               place.browser + " would not start the bridge: " + joined(verdict.faults),
                               "write it again: " + std::string(place.chromium ? kChromiumInstallStep : kInstallStep)});
      continue;
    }
    found_usable = true;
    survey.checks.push_back({subject, CheckStatus::Ok, "read by " + place.browser + ", starts " + *verdict.path, ""});
    if (place.flatpak_wrapper) {
      survey.flatpak_registered = true;
    } else if (std::find(survey.executables.begin(), survey.executables.end(), *verdict.path) ==
               survey.executables.end()) {
      survey.executables.push_back(*verdict.path);
    }
  }
  if (!found_usable) {
    survey.checks.push_back({"manifests", CheckStatus::Problem,
                             "no browser finds a usable " + file_name + " in any of its folders", kInstallStep});
  }
  return survey;
}

}  // namespace quorvin::doctor
