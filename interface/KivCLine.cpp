// The C interface: opening, closing and setting the line.
#include <cstdint>

#include "KivCInternal.h"
#include "KivManager.h"
#include "kiv_c.h"

using namespace kiv::capi;  // NOLINT(google-build-using-namespace): the interface's own helpers

namespace {

// The indices of the line's tables for settings given as values; false for a
// value the line cannot take.
bool LineIndices(uint32_t baud, int32_t parity, int32_t dataBits, int32_t stopBits, int* baudIndex,
                 int* parityIndex, int* dataIndex, int* stopIndex) {
  *baudIndex = kiv::BaudRateIndex(baud);
  switch (parity) {
    case KIV_PARITY_NONE:
    case 'n': *parityIndex = 0; break;
    case KIV_PARITY_ODD:
    case 'o': *parityIndex = 1; break;
    case KIV_PARITY_EVEN:
    case 'e': *parityIndex = 2; break;
    default: break;
  }
  if (dataBits == 7 || dataBits == 8) *dataIndex = dataBits - 7;
  if (stopBits == 1 || stopBits == 2) *stopIndex = stopBits - 1;
  return *baudIndex >= 0 && *parityIndex >= 0 && *dataIndex >= 0 && *stopIndex >= 0;
}

}  // namespace

int32_t KIV_CALL kiv_open(kiv_manager_t* manager, const kiv_config_t* config) {
  return PlainCall(manager, [&]() -> int32_t {
    if (manager == nullptr) return Invalid(manager);
    if (config != nullptr) {
      const int32_t set = kiv_set_config(manager, config);
      if (set != kiv::kResultOk) return set;
    }
    const int result = manager->FinishPlain(manager->manager.EstablishConnection());
    // The manager keeps its last error through a port that cannot be opened;
    // the handle names that failure, its system code is kiv_open_error's.
    if (result != kiv::kResultOk && manager->manager.GetOpenError() != 0)
      manager->lastError = kiv::kErrOpenFailed;
    return result;
  });
}

int32_t KIV_CALL kiv_close(kiv_manager_t* manager) {
  return PlainCall(manager, [&]() -> int32_t {
    if (manager == nullptr) return Invalid(manager);
    return manager->FinishPlain(manager->manager.EndConnection());
  });
}

int32_t KIV_CALL kiv_set_com_config(kiv_manager_t* manager, int32_t port_number,
                                    int32_t baud_rate_index, int32_t stop_bits_index,
                                    int32_t byte_size_index, int32_t parity_index, int32_t modem) {
  return PlainCall(manager, [&]() -> int32_t {
    if (manager == nullptr) return Invalid(manager);
    return manager->FinishPlain(manager->manager.SetComConfig(
        port_number, baud_rate_index, stop_bits_index, byte_size_index, parity_index, modem != 0));
  });
}

int32_t KIV_CALL kiv_set_line(kiv_manager_t* manager, int32_t port_number, uint32_t baud_rate,
                              int32_t parity, int32_t data_bits, int32_t stop_bits, int32_t modem) {
  return PlainCall(manager, [&]() -> int32_t {
    int baudIndex = -1;
    int parityIndex = -1;
    int dataIndex = -1;
    int stopIndex = -1;
    if (!LineIndices(baud_rate, parity, data_bits, stop_bits, &baudIndex, &parityIndex, &dataIndex,
                     &stopIndex) ||
        !kiv::ValidPortNumber(port_number)) {
      manager->lastError = kiv::kErrLineSetting;
      return kiv::kResultFailed;
    }
    return manager->FinishPlain(manager->manager.SetComConfig(port_number, baudIndex, stopIndex,
                                                              dataIndex, parityIndex, modem != 0));
  });
}
