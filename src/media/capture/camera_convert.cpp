#include "media/capture/camera_convert.hpp"

#include <fmt/format.h>

// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvex {
namespace {

inline std::uint8_t clamp8(std::int32_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One pixel: C = Y - 16, D = U - 128, E = V - 128 already worked out for the chroma.
inline void put_rgba(std::uint8_t* out, std::int32_t y, std::int32_t r_uv, std::int32_t g_uv, std::int32_t b_uv) {
  const std::int32_t c = 298 * (y - 16) + 128;
  out[0] = clamp8((c + r_uv) >> 8);
  out[1] = clamp8((c + g_uv) >> 8);
  out[2] = clamp8((c + b_uv) >> 8);
  out[3] = 255;
}

// A header may claim up to 65500 x 65500; nothing a camera sends comes near this.
constexpr std::uint64_t kMaxJpegPixels = 8192ull * 8192ull;

#if defined(__SSE2__)
// Four pixels from 16-bit lanes Y0 U Y1 V Y2 U' Y3 V', by the same integer
// formula as put_rgba: every product and sum is exact in 32 bits (madd of
// 16-bit pairs), the shift is arithmetic, and the packs clamp to 0..255.
// The factors of a 16-bit pair (low lane, high lane) for _mm_madd_epi16.
inline __m128i pair(std::int16_t low, std::int16_t high) {
  return _mm_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16 |
                                                  static_cast<std::uint16_t>(low)));
}

inline __m128i rgba4(__m128i yuyv16) {
  const __m128i y_one = _mm_or_si128(_mm_and_si128(yuyv16, _mm_set1_epi32(0xffff)), _mm_set1_epi32(0x10000));
  const __m128i c = _mm_madd_epi16(y_one, pair(298, -4640));  // 298 (Y - 16) + 128
  __m128i de = _mm_shufflelo_epi16(yuyv16, _MM_SHUFFLE(3, 1, 3, 1));
  de = _mm_shufflehi_epi16(de, _MM_SHUFFLE(3, 1, 3, 1));
  de = _mm_sub_epi16(de, _mm_set1_epi16(128));  // D, E of each pixel's pair
  const __m128i r = _mm_srai_epi32(_mm_add_epi32(c, _mm_madd_epi16(de, pair(0, 409))), 8);
  const __m128i g = _mm_srai_epi32(_mm_add_epi32(c, _mm_madd_epi16(de, pair(-100, -208))), 8);
  const __m128i b = _mm_srai_epi32(_mm_add_epi32(c, _mm_madd_epi16(de, pair(516, 0))), 8);
  const __m128i x = _mm_packus_epi16(_mm_packs_epi32(r, g), _mm_packs_epi32(b, _mm_set1_epi32(255)));
  // r0..r3 g0..g3 b0..b3 a a a a into r0 g0 b0 a r1 g1 b1 a ...
  const __m128i rg = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 4));
  const __m128i ba = _mm_unpacklo_epi8(_mm_srli_si128(x, 8), _mm_srli_si128(x, 12));
  return _mm_unpacklo_epi16(rg, ba);
}

// Eight pixels from 16 bytes of YUYV.
inline void rgba8(__m128i yuyv, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), rgba4(_mm_unpacklo_epi8(yuyv, zero)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), rgba4(_mm_unpackhi_epi8(yuyv, zero)));
}
#endif

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fatal(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// The decode itself; kept free of objects with destructors, as a fatal
// error leaves it by longjmp. `out` is sized before any row is written.
bool decode_into(std::span<const std::uint8_t> jpeg, DecodedPicture& out, std::string& why) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fatal;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    why = err.message;
    return false;
  }
  jpeg_CreateDecompress(&info, 62, sizeof info);
  // The memory source answers a read past the end with an end-of-image
  // marker (and a warning), so a truncated frame still completes.
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&info, FALSE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    why = "no image in the JPEG file";
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  if (!jpeg_start_decompress(&info)) {
    jpeg_destroy_decompress(&info);
    why = "the decoder could not start";
    return false;
  }
  if (std::uint64_t{info.output_width} * info.output_height > kMaxJpegPixels) {
    jpeg_destroy_decompress(&info);
    why = "the picture is too large";
    return false;
  }
  out.width = info.output_width;
  out.height = info.output_height;
  const std::size_t stride = std::size_t{info.output_width} * 4;
  out.rgba.resize(stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + stride * info.output_scanline;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      jpeg_destroy_decompress(&info);
      why = "the decoder stopped before the last row";
      return false;
    }
  }
  if (!jpeg_finish_decompress(&info)) {
    jpeg_destroy_decompress(&info);
    why = "the decoder could not finish";
    return false;
  }
  jpeg_destroy_decompress(&info);
  return true;
}

Error process_failure(camera::PixelFormat format, const std::string& reason) {
  return fail(fmt::format("Could not process frame {} to RGBA: {}", camera::pixel_format_name(format), reason));
}

}  // namespace

void yuyv_to_rgba(const std::uint8_t* in, std::size_t groups, std::uint8_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= groups; i += 4, in += 16, out += 32)
    rgba8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), out);
#endif
  for (; i < groups; ++i, in += 4, out += 8) {
    const std::int32_t d = in[1] - 128, e = in[3] - 128;
    const std::int32_t r_uv = 409 * e, g_uv = -100 * d - 208 * e, b_uv = 516 * d;
    put_rgba(out, in[0], r_uv, g_uv, b_uv);
    put_rgba(out + 4, in[2], r_uv, g_uv, b_uv);
  }
}

void nv12_to_rgba(const std::uint8_t* nv12, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
  const std::uint8_t* chroma = nv12 + std::size_t{width} * height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* luma = nv12 + std::size_t{y} * width;
    const std::uint8_t* uv = chroma + std::size_t{y / 2} * width;
    std::uint8_t* row = out + std::size_t{y} * width * 4;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    // Eight luma and eight chroma bytes interleave into the YUYV of eight pixels.
    for (; x + 8 <= width; x += 8) {
      const __m128i l = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x));
      const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(uv + x));
      rgba8(_mm_unpacklo_epi8(l, c), row + std::size_t{x} * 4);
    }
#endif
    for (; x < width; x += 2) {
      const std::int32_t d = uv[x] - 128, e = uv[x + 1] - 128;
      const std::int32_t r_uv = 409 * e, g_uv = -100 * d - 208 * e, b_uv = 516 * d;
      put_rgba(row + std::size_t{x} * 4, luma[x], r_uv, g_uv, b_uv);
      put_rgba(row + std::size_t{x} * 4 + 4, luma[x + 1], r_uv, g_uv, b_uv);
    }
  }
}

Result<DecodedPicture> decode_jpeg_rgba(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) return fail("empty frame");
  DecodedPicture picture;
  std::string why;
  if (!decode_into(jpeg, picture, why)) return fail(why);
  return picture;
}

Result<std::vector<std::uint8_t>> camera_frame_to_rgba(const camera::NativeFrame& frame) {
  using camera::PixelFormat;
  const std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
  const std::uint64_t out_bytes = pixels * 4;
  const std::vector<std::uint8_t>& in = frame.bytes;
  const Error too_short = process_failure(frame.format, "Failed to create buffer");
  std::vector<std::uint8_t> out;
  switch (frame.format) {
    case PixelFormat::MJPEG: {
      auto picture = decode_jpeg_rgba(in);
      if (!picture) return process_failure(frame.format, picture.message());
      if (picture->width == frame.width && picture->height == frame.height) return std::move(picture->rgba);
      if (picture->width < frame.width || picture->height < frame.height) return too_short;
      // Larger than the camera says: its top-left part, in rows of the frame's width.
      out.resize(out_bytes);
      const std::size_t row = std::size_t{frame.width} * 4, src_row = std::size_t{picture->width} * 4;
      for (std::uint32_t y = 0; y < frame.height; ++y)
        std::memcpy(out.data() + y * row, picture->rgba.data() + y * src_row, row);
      return out;
    }
    case PixelFormat::YUYV: {
      if (in.size() % 4 != 0)
        return process_failure(frame.format, "Assertion failure, the YUV stream isn't 4:2:2! (wrong number of bytes)");
      if (std::uint64_t{in.size()} * 2 < out_bytes) return too_short;
      const std::size_t groups = static_cast<std::size_t>((pixels + 1) / 2);
      out.resize(groups * 8);
      yuyv_to_rgba(in.data(), groups, out.data());
      out.resize(out_bytes);
      return out;
    }
    case PixelFormat::NV12: {
      if (frame.width == 0 || frame.height == 0 || frame.width % 2 != 0 || frame.height % 2 != 0)
        return process_failure(frame.format, "bad resolution");
      if (std::uint64_t{in.size()} != pixels * 3 / 2) return process_failure(frame.format, "bad input buffer size");
      out.resize(out_bytes);
      nv12_to_rgba(in.data(), frame.width, frame.height, out.data());
      return out;
    }
    case PixelFormat::GRAY: {
      if (in.size() < pixels) return too_short;
      out.resize(out_bytes);
      for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* d = out.data() + i * 4;
        d[0] = d[1] = d[2] = in[i];
        d[3] = 255;
      }
      return out;
    }
    case PixelFormat::RAWRGB:
    case PixelFormat::RAWBGR: {
      if (in.size() / 3 < pixels) return too_short;
      const bool bgr = frame.format == PixelFormat::RAWBGR;
      out.resize(out_bytes);
      for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* s = in.data() + i * 3;
        std::uint8_t* d = out.data() + i * 4;
        d[0] = bgr ? s[2] : s[0];
        d[1] = s[1];
        d[2] = bgr ? s[0] : s[2];
        d[3] = 255;
      }
      return out;
    }
  }
  return too_short;
}

}  // namespace orvex
