// Systems that tell a window nothing of new ports.

#include "uPortArrivals.h"

TPortArrivals::TPortArrivals(QWidget&) {}
TPortArrivals::~TPortArrivals() = default;
bool TPortArrivals::IsArrival(const QByteArray&, const void*) { return false; }
