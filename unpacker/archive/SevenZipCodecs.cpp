// Deflate64 and PPMd (variant I, revision 1), with 7-Zip's own decoders: the
// only maintained ones there are. Deflate64 is 7-Zip's deflate decoder in its
// 64 KiB mode, read as a stream; PPMd is its C model, behind the two bytes of
// order, memory size and restore method that a zip entry begins with.
#include "archive/EntryCodecs.h"

#include "CPP/Common/MyInitGuid.h"

#include "C/Ppmd8.h"
#include "CPP/7zip/Compress/DeflateDecoder.h"

#include <cstdlib>
#include <cstring>

namespace EntryCodecs
{
    namespace
    {
        // The entry's compressed bytes as 7-Zip's stream interface.
        class SequentialInput final : public ISequentialInStream, public CMyUnknownImp
        {
            Z7_COM_UNKNOWN_IMP_0
            Z7_IFACE_COM7_IMP (ISequentialInStream)

        public:
            explicit SequentialInput (Input& compressed) : input (compressed) {}

        private:
            // Only a reference, so the Input must outlive the codec that reads from it.
            Input& input;
        };

        Z7_COM7F_IMF (SequentialInput::Read (void* data, UInt32 size, UInt32* processedSize))
        {
            const auto [bytes, available] = input.next();
            // Compared before the cast, so the narrowed value never exceeds size. One call hands
            // over at most one stretch of input: with 10 bytes available and 65536 asked for, it
            // gives 10, and the decoder asks again. Zero bytes with S_OK tells it that the input
            // has ended.
            const auto n                  = (UInt32) (available < size ? available : size);

            if (n > 0)
                std::memcpy (data, bytes, n);

            input.consume (n);

            if (processedSize != nullptr)
                *processedSize = n;

            return S_OK;
        }

        class Deflate64 final : public Codec
        {
        public:
            // The raw coder pointer is set before holder because the members are declared in that
            // order. The reference in holder keeps the coder alive and frees it at the end.
            explicit Deflate64 (Input& input)
                : source (new SequentialInput (input)),
                  coder (new NCompress::NDeflate::NDecoder::CCOMCoder64()),
                  holder (coder)
            {
                coder->Set_NeedFinishInput (false);
                coder->SetInStream (source);
                // No size is given, so the end of the output comes from the deflate data's own
                // last block.
                const CMyComPtr<ICompressSetOutStreamSize> sizing (coder);
                sizing->SetOutStreamSize (nullptr);
            }

            int decode (std::uint8_t* out, int size) override
            {
                // This is the coder's decoded side, read as a stream; SequentialInput is the
                // compressed side it pulls from.
                const CMyComPtr<ISequentialInStream> stream (coder);
                UInt32 got = 0;

                // S_FALSE: the data is spoilt; a stream that ends before its
                // last block is cut short.
                if (stream->Read (out, (UInt32) size, &got) != S_OK)
                    return -1;

                if (got == 0 && ! coder->IsFinished())
                    return -1;

                return (int) got;
            }

        private:
            CMyComPtr<ISequentialInStream> source;
            NCompress::NDeflate::NDecoder::CCOMCoder64* coder; // owned through holder
            CMyComPtr<ICompressSetInStream> holder;
        };

        void* allocate (ISzAllocPtr, size_t size) { return std::malloc (size); }
        void release (ISzAllocPtr, void* address) { std::free (address); }
        // Memory from Ppmd8_Alloc must go back through the same pair of functions, so the
        // destructor passes this object too.
        const ISzAlloc heap { allocate, release };

        class Ppmd final : public Codec
        {
        public:
            Ppmd (Input& compressed, std::uint64_t size) : input (compressed), left (size)
            {
                // Comes first because the destructor calls Ppmd8_Free even when start() fails
                // before allocating. The byte reader must be wired up before start(), which
                // already reads through it.
                Ppmd8_Construct (&model);
                byteIn.vt.Read  = readByte;
                byteIn.owner    = this;
                model.Stream.In = &byteIn.vt;
                ready           = start();
            }

            ~Ppmd() override { Ppmd8_Free (&model, &heap); }

            // Gives fewer bytes than asked for only at the end: with 10 left and a size of 4096 it
            // returns 10, then 0 on the next call.
            int decode (std::uint8_t* out, int size) override
            {
                if (! ready)
                    return -1;

                int produced = 0;

                while (produced < size && left > 0)
                {
                    const int symbol = Ppmd8_DecodeSymbol (&model);

                    // overRead is tested even when the symbol looks valid, since it may have been
                    // decoded from the zeros that readByte() supplies after the input ends.
                    // Symbols below -1 mean spoilt data.
                    if (overRead || symbol < -1)
                        return -1;

                    if (symbol == -1) // the end marker
                    {
                        // Makes later calls return 0 without decoding past the marker.
                        left = 0;
                        break;
                    }

                    out[produced++] = (std::uint8_t) symbol;
                    --left;
                }

                return produced;
            }

        private:
            struct ByteIn
            {
                // Must stay the first member: readByte() gets a pointer to it and casts that back
                // to the whole ByteIn to find the owner.
                IByteIn vt;
                Ppmd* owner;
            };

            static Byte readByte (IByteInPtr p)
            {
                auto& self                    = *reinterpret_cast<const ByteIn*> (p)->owner;
                const auto [bytes, available] = self.input.next();

                if (available == 0)
                {
                    // The callback can return only a byte, not an error, so the shortage is kept
                    // in a flag that is never cleared.
                    self.overRead = true;
                    return 0;
                }

                const Byte b = bytes[0];
                self.input.consume (1);
                return b;
            }

            // The entry's first two bytes: order - 1 in four bits, the model's
            // memory in MiB - 1 in eight, the restore method in the last four.
            bool start()
            {
                // Declarators are evaluated from left to right, so the low byte is read first. Two
                // calls within one expression would have no fixed order.
                const unsigned low = readByte (&byteIn.vt), high = readByte (&byteIn.vt);
                // Bytes 0x37 and 0x12 give 0x1237: order 7 + 1 = 8, memory 0x23 + 1 = 36 MiB,
                // restore method 1.
                const unsigned value   = low | (high << 8);
                const unsigned order   = (value & 0xf) + 1;
                const UInt32 memory    = ((value >> 4) & 0xff) + 1;
                const unsigned restore = value >> 12;

                if (overRead || order < PPMD8_MIN_ORDER || restore > PPMD8_RESTORE_METHOD_CUT_OFF)
                    return false;

                // The memory is at most 256 MiB, so the shift fits in 32 bits. Ppmd8_Init_RangeDec
                // takes its first bytes from the input, so it must follow the two header bytes.
                if (! Ppmd8_Alloc (&model, memory << 20, &heap) || ! Ppmd8_Init_RangeDec (&model))
                    return false;

                Ppmd8_Init (&model, order, restore);
                // Asked again because the range decoder has read more input since the first test.
                return ! overRead;
            }

            Input& input;
            std::uint64_t left;
            CPpmd8 model;
            // model.Stream.In points into this member, so a Ppmd must stay where it was built.
            ByteIn byteIn;
            bool overRead = false;
            bool ready    = false;
        };
    }

    std::unique_ptr<Codec> deflate64 (Input& input)
    {
        return std::make_unique<Deflate64> (input);
    }

    std::unique_ptr<Codec> ppmd (Input& input, std::uint64_t uncompressedSize)
    {
        // A bad header still gives a codec, whose every decode() returns -1.
        return std::make_unique<Ppmd> (input, uncompressedSize);
    }
}
