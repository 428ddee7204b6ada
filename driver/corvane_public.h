/*
 * corvane_public.h - what user-mode software shares with the corvane driver.
 *
 * Compiles as C and as C++, in kernel mode (after <ntddk.h>) and in user
 * mode (after <windows.h>). The interface class GUID is declared with
 * DEFINE_GUID outside the include guard, so that one translation unit can
 * include <initguid.h> and then this header again to instantiate it.
 */

#ifndef CORVANE_PUBLIC_H
#define CORVANE_PUBLIC_H

/*
 * Device-control codes. All are FILE_DEVICE_UNKNOWN (0x22), METHOD_BUFFERED,
 * FILE_ANY_ACCESS; the value is the one CTL_CODE builds, written out so that
 * the header needs no ioctl header of its own.
 */
#define CORVANE_CTL_CODE(Function) \
    ((ULONG)((0x22UL << 16) | (0UL << 14) | ((ULONG)(Function) << 2) | 0UL))

#define IOCTL_CORVANE_GET_CONFIG_DESCRIPTOR  CORVANE_CTL_CODE(0) /* 0x220000 */
#define IOCTL_CORVANE_RESET_DEVICE           CORVANE_CTL_CODE(1) /* 0x220004 */
#define IOCTL_CORVANE_RESET_PIPE             CORVANE_CTL_CODE(2) /* 0x220008 */
#define IOCTL_CORVANE_VENDOR_REQUEST_IN      CORVANE_CTL_CODE(3) /* 0x22000C */
#define IOCTL_CORVANE_VENDOR_REQUEST_OUT     CORVANE_CTL_CODE(4) /* 0x220010 */
#define IOCTL_CORVANE_GET_HIGH_SPEED         CORVANE_CTL_CODE(5) /* 0x220014 */
#define IOCTL_CORVANE_ENABLE_PACKET_RECORDS  CORVANE_CTL_CODE(6) /* 0x220018 */
#define IOCTL_CORVANE_GET_DRIVER_VERSION     CORVANE_CTL_CODE(7) /* 0x22001C */

/* Answer of IOCTL_CORVANE_GET_DRIVER_VERSION, NUL included (7 bytes). */
#define CORVANE_DRIVER_VERSION               "1.0.10"

/*
 * Isochronous reads and writes. A request is a whole number of units: one
 * frame's packets of the pipe's packet size M (K packets per frame: 1 at
 * full speed; 8, 4, 2, 1 at high speed for intervals 1 to 4), each with a
 * 16-byte PACKET_RECORD in packet-record mode, where a read's unit is four
 * frames. One request spans at most CORVANE_ISOCH_MAX_FRAMES frames
 * (CORVANE_ISOCH_MAX_RECORD_READ_FRAMES for a read with packet records), the
 * window the USB stack schedules into from a restart; a longer one fails at
 * once with STATUS_INVALID_BUFFER_SIZE and moves nothing. The largest
 * lengths in bytes are below. Any number of requests may be pending on a
 * handle: one that does not fit the window behind the handle's earlier ones
 * waits, pending and cancelable, and starts on the frame after theirs as
 * soon as it fits.
 */
#define CORVANE_ISOCH_MAX_FRAMES             1019
#define CORVANE_ISOCH_MAX_RECORD_READ_FRAMES 1020
#define CORVANE_ISOCH_MAX_LENGTH(M, K)       ((ULONG)CORVANE_ISOCH_MAX_FRAMES * (K) * (M))
#define CORVANE_ISOCH_MAX_RECORD_READ_LENGTH(M, K) \
    ((ULONG)CORVANE_ISOCH_MAX_RECORD_READ_FRAMES * (K) * ((M) + 16))
#define CORVANE_ISOCH_MAX_RECORD_WRITE_LENGTH(M, K) \
    ((ULONG)CORVANE_ISOCH_MAX_FRAMES * (K) * ((M) + 16))

/*
 * The geometry those lengths are made of, the driver's own: a pipe's packets
 * come CORVANE_ISOCH_PACKET_SPACING (micro)frames apart (at high speed
 * 2^(Interval-1) for intervals 1 to 4, and 0 for any other: no whole number
 * of packets fits a frame, and the pipe takes no isochronous request); K,
 * CORVANE_ISOCH_PACKETS_PER_FRAME, is the eight microframes of a frame over
 * that spacing at high speed (0 without one) and 1 at full speed; a unit
 * spans CORVANE_ISOCH_UNIT_FRAMES frames.
 */
#define CORVANE_ISOCH_PACKET_SPACING(HighSpeed, Interval)                  \
    (!(HighSpeed)                           ? (ULONG)1                     \
     : ((Interval) >= 1 && (Interval) <= 4) ? ((ULONG)1 << ((Interval)-1)) \
                                            : (ULONG)0)
#define CORVANE_ISOCH_PACKETS_PER_FRAME(HighSpeed, Interval)                                       \
    (!(HighSpeed) ? (ULONG)1 : ((Interval) >= 1 && (Interval) <= 4) ? ((ULONG)8 >> ((Interval)-1)) \
                                                                    : (ULONG)0)
#define CORVANE_ISOCH_UNIT_FRAMES(PacketRecords, IsRead) (((PacketRecords) && (IsRead)) ? (ULONG)4 : (ULONG)1)

#pragma pack(push, 1)

/*
 * Start of the input buffer of both vendor codes; the fields become the
 * setup packet's bRequest, wValue, wIndex and wLength. Little-endian.
 */
typedef struct _VENDOR_REQUEST_HEADER {
    USHORT Reserved0;
    UCHAR Request;
    UCHAR Reserved1;
    USHORT Value;
    USHORT Index;
    USHORT Length;
} VENDOR_REQUEST_HEADER, *PVENDOR_REQUEST_HEADER;

/*
 * One record per packet at the start of an isochronous buffer in
 * packet-record mode. Little-endian.
 */
typedef struct _PACKET_RECORD {
    LONGLONG TimestampUs; /* microseconds of the performance counter */
    ULONG FrameNumber;    /* frame (full speed) or microframe (high speed) */
    ULONG PacketLength;   /* bytes of the packet */
} PACKET_RECORD, *PPACKET_RECORD;

#pragma pack(pop)

/* Wire sizes; a negative array size stops the build when one is wrong. */
typedef char CORVANE_VENDOR_REQUEST_HEADER_IS_10_BYTES[(sizeof(VENDOR_REQUEST_HEADER) == 10) ? 1 : -1];
typedef char CORVANE_PACKET_RECORD_IS_16_BYTES[(sizeof(PACKET_RECORD) == 16) ? 1 : -1];

#endif /* CORVANE_PUBLIC_H */

/* Device interface class of the instrument. */
/* {00873FDF-61A8-11D1-AA5E-00C04FB1728B} */
DEFINE_GUID(GUID_DEVINTERFACE_CORVANE,
            0x00873fdf, 0x61a8, 0x11d1, 0xaa, 0x5e, 0x00, 0xc0, 0x4f, 0xb1, 0x72, 0x8b);
