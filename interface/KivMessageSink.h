// The host's message sink: while a job call waits, it hands the sink one
// pending message per pass, so that a host can keep its user interface alive
// and call TerminateJob (or read GetFileProgress) from there.
#pragma once

#include "KivExport.h"
#include "KivPlatform.h"

// The host's receiver of the messages of a waiting call (CKivManager::SetMessageSink).
class KIV_API CKivMessageSink {
 public:
  virtual ~CKivMessageSink();
  // Called on the waiting (host) thread once per pass of the wait, before a
  // pending message is looked for: the sink's hook of each pass (it may report
  // progress, or call TerminateJob). False when the sink takes no messages at
  // the moment; the waiting call then leaves them alone.
  virtual bool OnWaitPass() { return true; }
  // Called on the waiting (host) thread, once per pass with a pending message.
  virtual void HandleMessage(const KivHostMessage& message) = 0;
};
