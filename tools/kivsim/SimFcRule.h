// The master's frame-count rule as one station sees it: a model of the master's
// last FC toward this station, fed with every request and poll the master
// writes to it. A request may always carry 0x6C (the frame-count bit without
// the valid bit: a count that starts again, as after loading or after a
// failed exchange with the station).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivsim {

enum class FcFrame {
  kRequest,          // new request: 0x5C after 0x6C, otherwise 0x6C; 0x6C at any time
  kTransferRequest,  // transfer follow-up (segments, ends, download answers): 0x7C after 0x5C,
                     // otherwise 0x5C
  kPoll,             // new poll: 0x7C after 0x5C, otherwise 0x5C
  kRepeatedPoll,     // poll after a poll that got no answer: 0x5C after 0x5C, otherwise 0x7C
};

class FcModel {
 public:
  // fresh: the master was just loaded and its last-FC byte holds 0; otherwise
  // the first frame's FC is taken as it comes (if it is a legal value at all).
  explicit FcModel(bool fresh = true) { Reset(fresh); }
  void Reset(bool fresh) {
    known_ = fresh;
    last_ = 0;
  }

  // The FC the master must write next for a frame of this kind; unset while
  // the master's state is unknown.
  std::optional<uint8_t> Expected(FcFrame kind) const;

  // Checks fc and takes it as the master's new last FC (also when wrong, so
  // that one mistake is reported once). False with a reason when it breaks the rule.
  bool Check(FcFrame kind, uint8_t fc, std::string& why);

  bool Known() const { return known_; }
  uint8_t Last() const { return last_; }

 private:
  bool known_ = true;
  uint8_t last_ = 0;
};

const char* FcFrameName(FcFrame kind);

}  // namespace kivsim
