#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/check.h"
#include "doctor/manifest_places.h"

namespace quorvin::doctor {

struct ManifestVerdict {
  std::vector<std::string> faults;  // empty when Firefox would start the host for our extension
  std::optional<std::string> path;  // the executable it names, when it names one
};

// Judges one manifest's text as Firefox would, for the host `host_name` (the file's name
// without ".json") and our extension.
ManifestVerdict judge_manifest(std::string_view text, std::string_view host_name, std::string_view extension_id);

// Judges one manifest's text as a Chromium-family browser would, and whether its allowed_origins
// list every origin the build allows (`origins`, QUORVIN_CHROMIUM_EXTENSION_ORIGINS).
ManifestVerdict judge_chromium_manifest(std::string_view text, std::string_view host_name,
                                        const std::vector<std::string>& origins);

struct ManifestSurvey {
  Checks checks;
  // Executables named by valid manifests in folders a browser reads, each once, for the
  // executable checks; the Flatpak wrapper's are left out (they run only inside the sandbox).
  std::vector<std::string> executables;
  bool flatpak_registered = false;
};

// Looks into every place for `<host_name>.json`, judging each by its browser's rules against our
// Firefox extension or the build's Chromium origins (none: every Chromium-family caller is refused).
ManifestSurvey survey_manifests(const std::vector<ManifestPlace>& places, std::string_view host_name,
                                std::string_view extension_id, const std::vector<std::string>& chromium_origins = {});

// The build's Chromium origins from the text the build hands the doctor, separated by commas
// (no origin holds one).
std::vector<std::string> split_origins(std::string_view setting);

}  // namespace quorvin::doctor
