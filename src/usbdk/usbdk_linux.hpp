// Tradução do estado de conclusão da libusb para o estado USBD que a camada USB/IP traduz.
#pragma once

#include <cstdint>

namespace tavrel::usbdk {

// estado: um libusb_transfer_status.
std::uint32_t statusDeLibusb(int estado);

} // namespace tavrel::usbdk
