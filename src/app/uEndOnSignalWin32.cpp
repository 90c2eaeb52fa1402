/*
 * Installs no handlers and reports no signal, so start-up runs on.
 */
#include "uEndOnSignal.h"

// Empty but complete, as unique_ptr's deleter needs below.
struct TEndOnSignal::TState {};

TEndOnSignal::TEndOnSignal() = default;
TEndOnSignal::~TEndOnSignal() = default;
int TEndOnSignal::Received() { return 0; }
void TEndOnSignal::RaiseReceived() {}
