/* The USB driver interface: URBs plus the internal control codes that carry them. */
#ifndef CORVANE_PLATFORM_USBDI_H
#define CORVANE_PLATFORM_USBDI_H

#include <usb.h>
#include <usbioctl.h>

/* Interface versions reported in USBD_VERSION_INFORMATION.USBDI_Version. */
#define USBDI_VERSION 0x00000600

#endif /* CORVANE_PLATFORM_USBDI_H */
