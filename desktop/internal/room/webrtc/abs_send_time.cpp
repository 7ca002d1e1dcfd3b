/*
 * Turns a clock reading into the 24-bit send time and offers it to GStreamer as a type derived
 * from its RTP header extension base. The type is registered on first use, class init plugs in the
 * callbacks, and the base class then calls Write for the packets. Instances hold no state of their
 * own, as Write reads the monotonic clock itself.
 */
#include "internal/room/webrtc/abs_send_time.h"

namespace velmora::room {

uint32_t AbsSendTime24(int64_t micros) {
  if (micros < 0) micros = 0;
  // Seconds times 2^18, without the overflow of shifting the whole count.
  const uint64_t us = uint64_t(micros);
  // The scaled remainder stays below 2^18, so the OR cannot touch the seconds. 1,500,000 us gives
  // 262144 for the second and 500000 * 2^18 / 1000000 = 131072 for the rest, 393216 in all.
  const uint64_t value = ((us / 1000000) << 18) | (((us % 1000000) << 18) / 1000000);
  return uint32_t(value & 0xffffff);
}

namespace {

struct AbsSendTime {
  GstRTPHeaderExtension parent;
};

struct AbsSendTimeClass {
  GstRTPHeaderExtensionClass parent_class;
};

GType AbsSendTimeType();

GstRTPHeaderExtensionFlags SupportedFlags(GstRTPHeaderExtension*) {
  return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize MaxSize(GstRTPHeaderExtension*, const GstBuffer*) { return 3; }

gssize Write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  if (size < 3) return -1;
  const uint32_t v = AbsSendTime24(g_get_monotonic_time());
  // Most significant byte first, the network byte order of RTP.
  data[0] = guint8(v >> 16);
  data[1] = guint8(v >> 8);
  data[2] = guint8(v);
  return 3;
}

gboolean Read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize size, GstBuffer*) {
  // Only the length is checked; the received value is not kept.
  return size >= 3;
}

void ClassInit(gpointer klass, gpointer) {
  auto* ext = static_cast<GstRTPHeaderExtensionClass*>(klass);
  ext->get_supported_flags = SupportedFlags;
  ext->get_max_size = MaxSize;
  ext->write = Write;
  ext->read = Read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Absolute send time RTP header extension",
                                        "Network/Extension/RTPHeader", "Writes each packet's send time",
                                        "Velmora Desktop");
  gst_rtp_header_extension_class_set_uri(ext, kAbsSendTimeUri);
}

void InstanceInit(GTypeInstance*, gpointer) {}

GType AbsSendTimeType() {
  // The static local registers the type once, even if several threads get here first.
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(AbsSendTimeClass);
    info.class_init = ClassInit;
    info.instance_size = sizeof(AbsSendTime);
    info.instance_init = InstanceInit;
    return g_type_register_static(GST_TYPE_RTP_HEADER_EXTENSION, "VelmoraRtpHeaderExtensionAbsSendTime", &info,
                                  GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GstRTPHeaderExtension* NewAbsSendTimeExtension() {
  return GST_RTP_HEADER_EXTENSION(g_object_new(AbsSendTimeType(), nullptr));
}

}  // namespace velmora::room
