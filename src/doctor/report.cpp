#include "doctor/report.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quorvin::doctor {
namespace {

std::string_view status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok: return "ok";
    case CheckStatus::Note: return "note";
    case CheckStatus::Warning: return "warning";
    case CheckStatus::Problem: return "problem";
  }
  return "problem";
}

}  // namespace

int exit_status(const Checks& checks) {
  const bool any_problem =
      std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.status == CheckStatus::Problem; });
  return any_problem ? 1 : 0;
}

std::string render_text(const Checks& checks) {
  std::string out;
  for (const Check& check : checks) {
    std::string word(status_word(check.status));
    word.resize(8, ' ');
    out += word + check.subject + ": " + check.detail + "\n";
    if (!check.next_step.empty()) out += "        next: " + check.next_step + "\n";
  }
  out += exit_status(checks) == 0 ? "everything a browser launch needs is in place\n"
                                  : "a browser launch would fail or find no Bluetooth: see the problems above\n";
  return out;
}

std::string render_json(const Checks& checks) {
  // Members in the order a person reads them, not the library's default of name order.
  using json = nlohmann::ordered_json;
  json listed = json::array();
  for (const Check& check : checks) {
    listed.push_back(json{{"subject", check.subject},
                          {"status", status_word(check.status)},
                          {"detail", check.detail},
                          {"next", check.next_step}});
  }
  const json report{{"ok", exit_status(checks) == 0}, {"checks", std::move(listed)}};
  // Paths need not be UTF-8; what is not comes out as U+FFFD, so the report stays JSON.
  return report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace quorvin::doctor
