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

}  // namespace

ManifestVerdict judge_manifest(std::string_view text, std::string_view host_name, std::string_view extension_id) {
  ManifestVerdict verdict;
  const auto parsed = parse_manifest(text);
  if (!parsed) {
    verdict.faults.push_back("not JSON (" + parsed.error() + ")");
    return verdict;
  }
  const json& manifest = *parsed;
  if (!manifest.is_object()) {
    verdict.faults.push_back("not a JSON object");
    return verdict;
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
  const json* allowed = member(manifest, "allowed_extensions");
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
                                std::string_view extension_id) {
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
    const auto text = read_file(file);
    if (!text) {
      survey.checks.push_back(
          {subject, CheckStatus::Problem, "cannot be read", "make it readable: chmod 644 " + file.string()});
      continue;
    }
    ManifestVerdict verdict = judge_manifest(*text, host_name, extension_id);
    if (verdict.faults.empty() && verdict.path && ::access(verdict.path->c_str(), X_OK) != 0) {
      verdict.faults.push_back("its \"path\" " + *verdict.path + " is not an executable file");
    }
    if (!verdict.faults.empty()) {
      survey.checks.push_back({subject, CheckStatus::Problem,
                               place.browser + " would not start the bridge: " + joined(verdict.faults),
                               "write it again: " + std::string(kInstallStep)});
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
