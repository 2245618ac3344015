/*
 * Anchors the abstract message sink class in the library.
 */
#include "KivMessageSink.h"

// Kept out of line so key-function ABIs emit the vtable here.
CKivMessageSink::~CKivMessageSink() = default;
