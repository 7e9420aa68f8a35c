#include "central/bluez/gatt_characteristic1.h"

#include <array>

namespace quorvin::bluez {
namespace {

struct FlagBit {
  std::string_view flag;
  std::uint8_t bit;
};

constexpr std::array<FlagBit, 8> FLAG_BITS{{
    {"broadcast", char_property::BROADCAST},
    {"read", char_property::READ},
    {"write-without-response", char_property::WRITE_WITHOUT_RESPONSE},
    {"write", char_property::WRITE},
    {"notify", char_property::NOTIFY},
    {"indicate", char_property::INDICATE},
    {"authenticated-signed-writes", char_property::AUTHENTICATED_SIGNED_WRITES},
    {"extended-properties", char_property::EXTENDED_PROPERTIES},
}};

}  // namespace

std::uint8_t gatt_properties_from_flags(const std::vector<std::string>& flags) {
  std::uint8_t properties = 0;
  for (const std::string& flag : flags) {
    for (const FlagBit& entry : FLAG_BITS) {
      if (entry.flag == flag) properties = static_cast<std::uint8_t>(properties | entry.bit);
    }
  }
  return properties;
}

std::string_view write_type_option(WriteMode mode, std::uint8_t properties) {
  return sent_as_command(mode, properties) ? "command" : "request";
}

}  // namespace quorvin::bluez
