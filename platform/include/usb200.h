/* USB 2.0 additions on top of usb100.h. */
#ifndef CORVANE_PLATFORM_USB200_H
#define CORVANE_PLATFORM_USB200_H
#include <usb100.h>

/* bcdUSB values. */
#define USB_V11 0x0110
#define USB_V20 0x0200

/* Test-mode selectors of SET_FEATURE(TEST_MODE). */
#define USB_TEST_MODE_TEST_J 0x01
#define USB_TEST_MODE_TEST_K 0x02
#define USB_TEST_MODE_TEST_SE0_NAK 0x03
#define USB_TEST_MODE_TEST_PACKET 0x04
#define USB_TEST_MODE_TEST_FORCE_ENABLE 0x05

#endif /* CORVANE_PLATFORM_USB200_H */
