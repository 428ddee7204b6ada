// Draws the unpacker's artwork: the nine pieces of the panel's frame and the
// program icon. The PNGs it writes are kept in the repository, so a build
// needs none of this; a test checks that it still draws exactly them.
//
//   velmoor_draw_artwork OUTPUT_FOLDER
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

    struct Rgba
    {
        // Channels run from 0 to 255 but stay doubles, so that shades and coverage are rounded
        // only once, when a picture is saved. icon() also uses one as an accumulator, with r as
        // the sum of grey levels and a as the number of samples.
        double r = 0, g = 0, b = 0, a = 0;
    };

    class Picture
    {
    public:
        // Pixels start as transparent black. withAlpha doesn't change what is stored: each pixel
        // has an a either way, and save() drops it when the flag is false.
        Picture (int w, int h, bool withAlpha) : width (w), height (h), alpha (withAlpha), pixels ((size_t) (w * h)) {}

        Rgba& at (int x, int y) { return pixels[(size_t) (y * width + x)]; }
        const Rgba& at (int x, int y) const { return pixels[(size_t) (y * width + x)]; }

        // Returns a flipped copy and leaves this picture as it is. With both flags set the result
        // is the picture turned by 180 degrees, which is how the bottom-right corner comes from
        // the top-left one.
        Picture mirrored (bool leftToRight, bool topToBottom) const
        {
            Picture result (width, height, alpha);

            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    result.at (x, y) = at (leftToRight ? width - 1 - x : x, topToBottom ? height - 1 - y : y);

            return result;
        }

        void save (const std::string& path) const
        {
            auto* file = std::fopen (path.c_str(), "wb");

            if (file == nullptr)
                throw std::runtime_error ("cannot create " + path);

            auto* png  = png_create_write_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
            auto* info = png_create_info_struct (png);

            // libpng reports an error by jumping back to this point, where setjmp then returns
            // non-zero. The jump skips the normal clean-up at the end, so the png structs and the
            // file are released here before the error becomes an exception.
            if (setjmp (png_jmpbuf (png)))
            {
                png_destroy_write_struct (&png, &info);
                std::fclose (file);
                throw std::runtime_error ("cannot write " + path);
            }

            png_init_io (png, file);
            // The colour type must agree with the channel count used for the rows below: four
            // bytes a pixel with alpha, three without.
            png_set_IHDR (png, info, (png_uint_32) width, (png_uint_32) height, 8,
                          alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                          PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info (png, info);

            const int channels = alpha ? 4 : 3;
            std::vector<png_byte> row ((size_t) (width * channels));

            for (int y = 0; y < height; ++y)
            {
                for (int x = 0; x < width; ++x)
                {
                    const auto& p = at (x, y);
                    auto* out     = &row[(size_t) (x * channels)];
                    out[0]        = toByte (p.r);
                    out[1]        = toByte (p.g);
                    out[2]        = toByte (p.b);

                    if (alpha)
                        out[3] = toByte (p.a);
                }

                png_write_row (png, row.data());
            }

            png_write_end (png, nullptr);
            png_destroy_write_struct (&png, &info);
            std::fclose (file);
        }

    private:
        // The clamp comes first because a value outside 0 to 255 would wrap when cast to a byte.
        // Fractions round to the nearest level, so 63.75 becomes 64.
        static png_byte toByte (double v) { return (png_byte) std::lround (std::clamp (v, 0.0, 255.0)); }

        int width, height;
        bool alpha;
        std::vector<Rgba> pixels;
    };

    // From the outside in: the rim, then the inner shade that lightens to white.
    constexpr std::array<double, 6> edgeShade { 0x8e, 0xa4, 0xbb, 0xd3, 0xe7, 0xf7 };

    // Step 0 is the rim, 0x8e; step 5 gives 0xf7, and from step 6 on it is plain white. The step
    // must not be negative, since only the upper end is checked before indexing.
    double shadeAt (int stepsFromOutside)
    {
        return stepsFromOutside < (int) edgeShade.size() ? edgeShade[(size_t) stepsFromOutside] : 255.0;
    }

    Picture grey (int w, int h, bool withAlpha, const std::function<double (int, int)>& level)
    {
        Picture picture (w, h, withAlpha);

        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                const double v    = level (x, y);
                picture.at (x, y) = { v, v, v, 255.0 };
            }

        return picture;
    }

    // Top-left corner: a quarter circle centred on the piece's inner corner.
    Picture frameTopLeft()
    {
        // The centre is the point (24, 24). The radius is larger than the piece, so the arc leaves
        // through its top and left sides and only the outer corner is transparent.
        constexpr int size       = 24;
        constexpr double radius  = 25.5;
        constexpr int subsamples = 8;
        Picture picture (size, size, true);

        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
            {
                // Counts how many of the pixel's 64 sample points lie within the circle; that
                // share becomes the alpha and smooths the arc.
                int inside = 0;

                for (int sy = 0; sy < subsamples; ++sy)
                    for (int sx = 0; sx < subsamples; ++sx)
                    {
                        const double px = x + (sx + 0.5) / subsamples;
                        const double py = y + (sy + 0.5) / subsamples;
                        inside += std::hypot (size - px, size - py) <= radius ? 1 : 0;
                    }

                // The shade follows the distance from the pixel's centre to the arc. Pixel (7, 7)
                // is 23.33 from the circle's centre, so 25.5 - 23.33 = 2.17 gives step 2, 0xbb.
                // Pixel (0, 13) has its centre just outside the arc but some samples inside; floor
                // gives -1 there, and max turns it into the rim's step 0.
                const double distance = std::hypot (size - (x + 0.5), size - (y + 0.5));
                const double v        = shadeAt (std::max (0, (int) std::floor (radius - distance)));
                picture.at (x, y)     = { v, v, v, 255.0 * inside / (subsamples * subsamples) };
            }

        return picture;
    }

    Picture frameLeft()
    {
        return grey (24, 24, false, [] (int x, int) { return shadeAt (x); });
    }
    Picture frameBottom()
    {
        // Row 23 is the outermost, so the steps count upwards from the bottom.
        return grey (24, 24, false, [] (int, int y) { return shadeAt (23 - y); });
    }
    Picture frameCentre()
    {
        return grey (20, 20, false, [] (int, int) { return 255.0; });
    }

    // Signed distance from a point to a rounded rectangle; negative inside.
    double roundedBoxDistance (double px, double py, double x0, double y0, double x1, double y1, double r)
    {
        // The box is shrunk by r on each side to half-sizes hx and hy, and r is taken off the
        // distance to that smaller box, which rounds the corners. So r must not exceed half the
        // shorter side. For the card (30, 58, 226, 198, 22), hx is 76 and hy 48: the point (30,
        // 128) gives 22 + 0 - 22 = 0, on the edge, and the centre gives 0 - 48 - 22 = -70.
        const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        const double hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
        const double qx = std::abs (px - cx) - hx, qy = std::abs (py - cy) - hy;
        return std::hypot (std::max (qx, 0.0), std::max (qy, 0.0)) + std::min (std::max (qx, qy), 0.0) - r;
    }

    // The icon: the panel in small, a white card with a status line above a
    // half-filled bar, on the dark gradient. Drawn on a 256 grid and scaled.
    Picture icon (int size)
    {
        constexpr int subsamples = 4;
        // Grid units per pixel: 1 at size 256, about 5.33 at size 48. All the shapes below are in
        // grid units, so one set of numbers serves each size.
        const double scale       = 256.0 / size;
        Picture picture (size, size, true);

        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
            {
                Rgba sum;

                for (int sy = 0; sy < subsamples; ++sy)
                    for (int sx = 0; sx < subsamples; ++sx)
                    {
                        const double px = (x + (sx + 0.5) / subsamples) * scale;
                        const double py = (y + (sy + 0.5) / subsamples) * scale;

                        // Samples outside the rounded background add to neither sum, so they lower
                        // the coverage without darkening the colour.
                        if (roundedBoxDistance (px, py, 8, 8, 248, 248, 44) > 0)
                            continue;

                        double v = 0x6c * (py - 8) / 240.0; // the gradient

                        if (roundedBoxDistance (px, py, 30, 58, 226, 198, 22) <= 0)
                        {
                            // The outer 5 units of the card form its rim. The line and the bar are
                            // tested afterwards, as they overwrite the white.
                            v = roundedBoxDistance (px, py, 30, 58, 226, 198, 22) > -5 ? 0x8e : 255.0;

                            if (roundedBoxDistance (px, py, 60, 92, 196, 110, 9) <= 0)
                                v = 0x50; // the status line
                            if (roundedBoxDistance (px, py, 52, 132, 204, 164, 6) <= 0)
                                v = px < 140 ? 0x8a : 0xe0; // the bar, half full
                        }

                        sum.r += v;
                        sum.a += 1;
                    }

                const double coverage = sum.a / (subsamples * subsamples);
                // Divides by the samples that were hit, not by all 16, because PNG colour isn't
                // premultiplied by alpha. With 4 hits of level 100, v stays 100 and alpha is
                // 63.75. The test avoids 0 / 0 in the empty corners.
                const double v        = sum.a > 0 ? sum.r / sum.a : 0.0;
                picture.at (x, y)     = { v, v, v, 255.0 * coverage };
            }

        return picture;
    }

} // namespace

int main (int argc, char** argv)
{
    // Wrong usage exits with 2, a failed drawing or write with 1.
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }

    // The folder must already exist, since save() creates files only.
    const std::string folder = std::string (argv[1]) + "/";

    try
    {
        const auto corner = frameTopLeft();
        corner.save (folder + "frameTopLeft.png");
        corner.mirrored (true, false).save (folder + "frameTopRight.png");
        corner.mirrored (true, true).save (folder + "frameBottomRight.png");
        corner.mirrored (false, true).save (folder + "frameBottomLeft.png");

        const auto left = frameLeft();
        left.save (folder + "frameLeft.png");
        left.mirrored (true, false).save (folder + "frameRight.png");

        const auto bottom = frameBottom();
        bottom.save (folder + "frameBottom.png");
        bottom.mirrored (false, true).save (folder + "frameTop.png");

        frameCentre().save (folder + "frameCentre.png");

        icon (256).save (folder + "icon256.png");
        icon (48).save (folder + "icon48.png");
    }
    catch (const std::exception& e)
    {
        // The first failure ends the run; pictures saved before it stay in the folder.
        std::fprintf (stderr, "velmoor_draw_artwork: %s\n", e.what());
        return 1;
    }

    return 0;
}
