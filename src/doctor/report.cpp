#include "doctor/report.h"

#include <algorithm>
#include <cstdio>

#include "protocol/json/utf8.h"

namespace quorvin::doctor {
namespace {

std::string_view status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok:
      return "ok";
    case CheckStatus::Note:
      return "note";
    case CheckStatus::Warning:
      return "warning";
    case CheckStatus::Problem:
      return "problem";
  }
  return "problem";
}

std::string json_string(std::string_view raw) {
  // Paths need not be UTF-8; the report must stay valid JSON all the same.
  const std::string text = utf8_lossy(raw);
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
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
  std::string out = std::string("{\"ok\":") + (exit_status(checks) == 0 ? "true" : "false") + ",\"checks\":[";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const Check& check = checks[i];
    if (i > 0) out += ",";
    out += "{\"subject\":" + json_string(check.subject) + ",\"status\":\"" + std::string(status_word(check.status)) +
           "\",\"detail\":" + json_string(check.detail) + ",\"next\":" + json_string(check.next_step) + "}";
  }
  return out + "]}\n";
}

}  // namespace quorvin::doctor
