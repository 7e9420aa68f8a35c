#include "doctor/manifest_checks.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "doctor/json_value.h"

namespace quorvin::doctor {
namespace {

constexpr const char* kInstallStep =
    "scripts/install-host --user --executable /usr/bin/quorvin-ble-bridge "
    "(or install the quorvin-ble-bridge package)";

bool is_string(const JsonValue* value) { return value != nullptr && value->kind == JsonValue::Kind::String; }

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
  auto parsed = parse_json(text);
  if (!parsed) {
    verdict.faults.push_back("not JSON (" + parsed.error() + ")");
    return verdict;
  }
  const JsonValue& manifest = *parsed;
  if (manifest.kind != JsonValue::Kind::Object) {
    verdict.faults.push_back("not a JSON object");
    return verdict;
  }
  const JsonValue* name = manifest.member("name");
  if (!is_string(name)) {
    verdict.faults.push_back("no \"name\"");
  } else if (name->text != host_name) {
    verdict.faults.push_back("\"name\" is \"" + name->text + "\", not the file's name \"" + std::string(host_name) +
                             "\"");
  }
  const JsonValue* path = manifest.member("path");
  if (!is_string(path)) {
    verdict.faults.push_back("no \"path\"");
  } else {
    verdict.path = path->text;
    if (path->text.empty() || path->text.front() != '/') {
      verdict.faults.push_back("\"path\" " + path->text + " is not absolute");
    }
  }
  const JsonValue* type = manifest.member("type");
  if (!is_string(type) || type->text != "stdio") verdict.faults.push_back("\"type\" is not \"stdio\"");
  const JsonValue* allowed = manifest.member("allowed_extensions");
  const bool allows_us = allowed != nullptr && allowed->kind == JsonValue::Kind::Array &&
                         std::any_of(allowed->items.begin(), allowed->items.end(), [&](const JsonValue& id) {
                           return id.kind == JsonValue::Kind::String && id.text == extension_id;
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
    if (place.browser == FLATPAK_FIREFOX) {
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
