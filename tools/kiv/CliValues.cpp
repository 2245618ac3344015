/*
 * Converts variable addresses and write values between command-line text and the library's form.
 * ParseItem and FormatItem are counterparts for an address block, while ParseWriteValue reads a
 * transport size, the bytes and an optional length, which WireLength supplies when it is not
 * given. The parsers return false with a reason in *error and fill their result only after all
 * checks have passed.
 */
#include "CliValues.h"

#include <cstring>

#include "CliHex.h"

namespace kivcli {

bool ParseItem(const std::string& text, KivVarAdrBlock* item, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ParseHex(text, &bytes, error)) return false;
  if (bytes.size() < 2) {
    *error = "item \"" + text + "\" needs an item spec, an address length and the address";
    return false;
  }
  const size_t addressLength = bytes[1];
  // Checked before the copy below, which would otherwise write past the end of item->address.
  if (addressLength > sizeof item->address) {
    *error = "item \"" + text + "\": address length " + std::to_string(addressLength) +
             " is more than 10";
    return false;
  }
  // The length byte must match exactly: 12 02 AB CD is accepted, 12 03 AB CD is not.
  if (bytes.size() != addressLength + 2) {
    *error = "item \"" + text + "\": address length " + std::to_string(addressLength) + " but " +
             std::to_string(bytes.size() - 2) + " address bytes";
    return false;
  }
  item->itemSpec = bytes[0];
  item->addressLength = bytes[1];
  // Clears the bytes behind a short address, so nothing of an earlier item stays in the block.
  std::memset(item->address, 0, sizeof item->address);
  std::memcpy(item->address, bytes.data() + 2, addressLength);
  return true;
}

std::string FormatItem(const KivVarAdrBlock& item) {
  std::vector<uint8_t> bytes{item.itemSpec, item.addressLength};
  // A length larger than the array yields no address bytes instead of a read past its end.
  const size_t count = item.addressLength <= sizeof item.address ? item.addressLength : 0;
  bytes.insert(bytes.end(), item.address, item.address + count);
  return FormatHex(bytes);
}

// Counts in bits for the bit transport size and in bytes for the others: two bytes give 16 or 2.
uint32_t WireLength(uint8_t transportSize, size_t byteCount) {
  return static_cast<uint32_t>(transportSize == kTransportSizeBits ? byteCount * 8 : byteCount);
}

bool ParseWriteValue(const std::string& text, WriteValue* value, std::string* error) {
  const size_t first = text.find('/');
  if (first == std::string::npos) {
    *error = "value \"" + text + "\" is not TS/HEX or TS/HEX/LENGTH";
    return false;
  }
  const size_t second = text.find('/', first + 1);
  const std::string size = text.substr(0, first);
  // For "4/ABCD/12" the slashes are at 1 and 6, so four characters, "ABCD", are taken; without a
  // second slash the rest of the text is.
  const std::string hex =
      text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  WriteValue parsed;
  uint32_t number = 0;
  if (!ParseNumber(size, 0xFF, &number)) {
    *error = "value \"" + text + "\": transport size \"" + size + "\" is not a number 0..255";
    return false;
  }
  parsed.transportSize = static_cast<uint8_t>(number);
  if (!ParseHex(hex, &parsed.bytes, error)) return false;
  if (parsed.bytes.size() > 0xFF) {
    *error = "value \"" + text + "\" has more than 255 bytes";
    return false;
  }
  // A given length is taken as it stands, so a bit count need not be a multiple of 8.
  if (second != std::string::npos) {
    const std::string length = text.substr(second + 1);
    if (!ParseNumber(length, 0xFFFF, &number)) {
      *error = "value \"" + text + "\": length \"" + length + "\" is not a number 0..65535";
      return false;
    }
  } else {
    number = WireLength(parsed.transportSize, parsed.bytes.size());
  }
  // Fits 16 bits either way: a given length is at most 65535, and 255 bytes make at most 2040
  // bits.
  parsed.length = static_cast<uint16_t>(number);
  *value = std::move(parsed);
  return true;
}

}  // namespace kivcli
