/*
 * isoch_geometry.cpp - the frame geometry of an isochronous request, shared
 * by the routing check and the engine so that both cut a request alike.
 */

#include "isoch_internal.h"

/*
 * (Micro)frames from one packet of the pipe to the next. A high-speed
 * endpoint serves one packet every 2^(Interval-1) microframes; outside
 * intervals 1 to 4 no whole number of packets fits in a frame, and 0 says
 * so. At full speed every frame carries one packet.
 */
static ULONG
PacketSpacing(_In_ BOOLEAN HighSpeed, _In_ UCHAR Interval)
{
    if (!HighSpeed) {
        return 1;
    }
    if (Interval < 1 || Interval > 4) {
        return 0;
    }
    return 1UL << (Interval - 1);
}

/* Packets per 1-ms frame of eight microframes; none without a spacing. */
static ULONG
PacketsPerFrame(_In_ BOOLEAN HighSpeed, _In_ ULONG PacketSpacing)
{
    if (PacketSpacing == 0) {
        return 0;
    }
    return HighSpeed ? 8 / PacketSpacing : 1;
}

NTSTATUS
ComputeIsochGeometry(_In_ BOOLEAN HighSpeed,
                     _In_ PWDF_USB_PIPE_INFORMATION PipeInfo,
                     _In_ BOOLEAN PacketRecords,
                     _In_ BOOLEAN IsRead,
                     _Out_ PISOCH_GEOMETRY Geometry)
{
    ULONGLONG unit;

    RtlZeroMemory(Geometry, sizeof(*Geometry));

    Geometry->MaxPacketSize = PipeInfo->MaximumPacketSize;
    Geometry->PacketSpacing = PacketSpacing(HighSpeed, PipeInfo->Interval);
    Geometry->PacketsPerFrame = PacketsPerFrame(HighSpeed, Geometry->PacketSpacing);
    Geometry->FramesPerSubRequest = (IsRead && PacketRecords) ? RECORD_READ_FRAMES : PLAIN_FRAMES;
    Geometry->PacketsPerSubRequest = Geometry->PacketsPerFrame * Geometry->FramesPerSubRequest;
    Geometry->RecordSize = PacketRecords ? (ULONG)sizeof(PACKET_RECORD) : 0;

    unit = ((ULONGLONG)Geometry->MaxPacketSize + Geometry->RecordSize) *
           Geometry->PacketsPerSubRequest;

    /* No unit (or one no ULONG length can hold) means no request can be cut. */
    if (unit == 0 || unit > 0xFFFFFFFFULL) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    Geometry->Unit = (ULONG)unit;
    return STATUS_SUCCESS;
}

/*
 * A request is a whole number of units, and no more sub-requests than fit in
 * the window a schedule may plan into: the stack refuses a start frame
 * FRAME_RESYNC_DISTANCE frames or more ahead of the bus.
 */
NTSTATUS
CheckIsochLength(_In_ PISOCH_GEOMETRY Geometry, _In_ ULONG Length)
{
    if (Length % Geometry->Unit != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Length / Geometry->Unit > (ULONG)MAX_SUB_REQUESTS(Geometry->FramesPerSubRequest)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    return STATUS_SUCCESS;
}
