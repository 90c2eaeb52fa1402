#pragma once
// Word from the system that a serial port has arrived: an adapter plugged
// in. Windows tells a window that asks for it (the COM port device
// interface) and tells every top-level window of a new port anyway; other
// systems tell nothing here, as the port's own watch sees the device come
// back.

#include <QByteArray>
#include <QWidget>

class TPortArrivals {
public:
  // Asks the system to tell `window` of new COM ports (its native window
  // is made if it has none yet). The window keeps this while it lives.
  explicit TPortArrivals(QWidget& window);
  ~TPortArrivals();
  TPortArrivals(const TPortArrivals&) = delete;
  TPortArrivals& operator=(const TPortArrivals&) = delete;

  // Whether a native message of the window (QWidget::nativeEvent's) says
  // a port arrived. Only the message's kind is read: what it points to
  // may come from any program that sends it.
  static bool IsArrival(const QByteArray& eventType, const void* message);

private:
  void* FHandle = nullptr;  // the system's registration, where there is one
};
