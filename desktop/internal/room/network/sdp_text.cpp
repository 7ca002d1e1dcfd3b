/*
 * Edits SDP as a list of lines: the text is split, its m-sections are found as index ranges, and a
 * new list of copied or rewritten lines is joined again with CRLF. No state is kept between calls,
 * so the caller has to carry the refused mids from an answer to later offers. RefusedMids must
 * read the answer before WithRefusedAsInactive rewrites it, because the rewritten text no longer
 * shows port 0; WithRefusedOutsideBundle then takes those mids.
 */
#include "internal/room/network/sdp_text.h"

#include <sstream>
#include <vector>

namespace velmora::room {

namespace {

// Accepts both CRLF and bare LF. Blank lines at the end are dropped so that Join does not write
// them back as empty SDP lines.
std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

bool Starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Index ranges [begin, end) of the m-sections and each one's mid.
struct Section {
  size_t begin, end;
  std::string mid;
};

// A section runs to the end of the text until the next m= line cuts it short. A mid stays empty
// when the section has none, and callers must allow for that.
std::vector<Section> Sections(const std::vector<std::string>& lines) {
  std::vector<Section> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Starts(lines[i], "m=")) {
      if (!out.empty()) out.back().end = i;
      out.push_back({i, lines.size(), ""});
    } else if (!out.empty() && Starts(lines[i], "a=mid:")) {
      out.back().mid = lines[i].substr(6);
    }
  }
  return out;
}

// Compares the three characters from the first space: "m=video 0 UDP" gives " 0 " and matches,
// while port 50000 gives " 50" and does not.
bool Refused(const std::string& mline) {
  auto sp = mline.find(' ');
  return sp != std::string::npos && mline.compare(sp, 3, " 0 ") == 0;
}

// The attributes of an m-section that describe its transport.
bool IsTransportLine(const std::string& l) {
  return Starts(l, "a=ice-ufrag:") || Starts(l, "a=ice-pwd:") || Starts(l, "a=ice-options:") ||
         Starts(l, "a=fingerprint:") || Starts(l, "a=setup:") || Starts(l, "a=candidate:") ||
         l == "a=end-of-candidates" || l == "a=rtcp-mux";
}

}  // namespace

std::string WithTrackMsids(const std::string& sdp, const std::string& streamId,
                           const std::map<std::string, std::string>& trackIds) {
  auto lines = Lines(sdp);
  auto sections = Sections(lines);
  // The session part before the first m= line is copied as it is; without any section that is the
  // whole text.
  std::vector<std::string> out(lines.begin(), lines.begin() + long(sections.empty() ? lines.size() : sections[0].begin));
  const std::string stream = streamId.empty() ? "-" : streamId;
  for (const auto& s : sections) {
    auto track = trackIds.find(s.mid);
    for (size_t i = s.begin; i < s.end; ++i) {
      const std::string& l = lines[i];
      if (track == trackIds.end()) {
        out.push_back(l);
        continue;
      }
      // The old msid is dropped wherever it stands, since the new one is added right after a=mid
      // and the section should not carry two.
      if (Starts(l, "a=msid:")) continue;
      if (Starts(l, "a=ssrc:") && l.find(" msid:") != std::string::npos) {
        // The SSRC number in front is kept: "a=ssrc:11 msid:user x" becomes "a=ssrc:11 msid:PA_1
        // TR_v" for stream PA_1 and track TR_v.
        out.push_back(l.substr(0, l.find(" msid:")) + " msid:" + stream + " " + track->second);
        continue;
      }
      out.push_back(l);
      if (Starts(l, "a=mid:")) out.push_back("a=msid:" + stream + " " + track->second);
    }
  }
  return Join(out);
}

std::set<std::string> RefusedMids(const std::string& sdp) {
  std::set<std::string> out;
  auto lines = Lines(sdp);
  for (const auto& s : Sections(lines)) {
    if (Refused(lines[s.begin])) out.insert(s.mid);
  }
  return out;
}

std::string WithRefusedAsInactive(const std::string& sdp) {
  auto lines = Lines(sdp);
  auto sections = Sections(lines);
  // The transport attributes of the first accepted section: a refused one
  // often has none, and inside the bundle it shares that transport.
  std::vector<std::string> transport;
  for (const auto& s : sections) {
    if (Refused(lines[s.begin])) continue;
    for (size_t i = s.begin + 1; i < s.end; ++i) {
      const auto& l = lines[i];
      if (IsTransportLine(l) && !Starts(l, "a=candidate:") && l != "a=end-of-candidates" && !Starts(l, "a=ice-options:")) {
        transport.push_back(l);
      }
    }
    break;
  }
  std::set<std::string> refused;
  std::vector<std::string> out(lines.begin(), lines.begin() + long(sections.empty() ? lines.size() : sections[0].begin));
  for (const auto& s : sections) {
    // A refused section without a mid cannot be named in the bundle group, so it is passed on
    // still refused.
    if (!Refused(lines[s.begin]) || s.mid.empty()) {
      out.insert(out.end(), lines.begin() + long(s.begin), lines.begin() + long(s.end));
      continue;
    }
    refused.insert(s.mid);
    std::string m = lines[s.begin];
    // Refused has already matched " 0 " at the first space, so exactly the port is exchanged.
    m.replace(m.find(' '), 3, " 9 ");
    out.push_back(m);
    // A refusal may carry its own transport (its own ICE credentials and
    // fingerprint, outside the bundle, as libwebrtc answers): inside the
    // bundle it takes the bundle's, which webrtcbin requires to be one.
    for (size_t i = s.begin + 1; i < s.end; ++i) {
      const auto& l = lines[i];
      if (l == "a=sendrecv" || l == "a=sendonly" || l == "a=recvonly" || l == "a=inactive" || l == "a=bundle-only") continue;
      if (IsTransportLine(l)) continue;
      out.push_back(l);
    }
    out.insert(out.end(), transport.begin(), transport.end());
    out.push_back("a=inactive");
  }
  // The caller's own text goes back here, with its line ends untouched by splitting and joining.
  if (refused.empty()) return sdp;
  // The refused mids join the bundle again, in m-line order.
  for (auto& l : out) {
    if (!Starts(l, "a=group:BUNDLE")) continue;
    std::istringstream in(l.substr(14));
    // The set only answers membership; the order comes from the sections. With audio1 bundled and
    // an earlier video0 refused, the group becomes "video0 audio1".
    std::set<std::string> bundled(refused);
    std::string mid;
    while (in >> mid) bundled.insert(mid);
    std::string group = "a=group:BUNDLE";
    for (const auto& s : sections) {
      if (bundled.count(s.mid)) group += " " + s.mid;
    }
    l = group;
  }
  return Join(out);
}

std::string WithRefusedOutsideBundle(const std::string& sdp, const std::set<std::string>& refusedMids) {
  if (refusedMids.empty()) return sdp;
  auto lines = Lines(sdp);
  auto sections = Sections(lines);
  std::vector<std::string> out(lines.begin(), lines.begin() + long(sections.empty() ? lines.size() : sections[0].begin));
  bool changed = false;
  for (const auto& s : sections) {
    if (s.mid.empty() || !refusedMids.count(s.mid)) {
      out.insert(out.end(), lines.begin() + long(s.begin), lines.begin() + long(s.end));
      continue;
    }
    changed = true;
    std::string m = lines[s.begin];
    auto sp = m.find(' ');
    auto sp2 = sp == std::string::npos ? sp : m.find(' ', sp + 1);
    // The port may have any number of digits, so everything between the first two spaces is
    // replaced.
    if (sp2 != std::string::npos) m.replace(sp + 1, sp2 - sp - 1, "0");
    out.push_back(m);
    out.push_back("c=IN IP4 0.0.0.0");
    out.push_back("a=mid:" + s.mid);
    out.push_back("a=inactive");
    for (size_t i = s.begin + 1; i < s.end; ++i) {
      const auto& l = lines[i];
      // Only the codec lines survive from the old body; ICE, fingerprint and SSRC lines go with
      // the transport the section no longer has.
      if (Starts(l, "a=rtpmap:") || Starts(l, "a=fmtp:")) out.push_back(l);
    }
  }
  if (!changed) return sdp;
  for (auto& l : out) {
    if (!Starts(l, "a=group:BUNDLE")) continue;
    std::istringstream in(l.substr(14));
    std::string group = "a=group:BUNDLE", mid;
    while (in >> mid) {
      // Unlike the rewriting of an answer, this keeps the order the group already had and only
      // leaves mids out.
      if (!refusedMids.count(mid)) group += " " + mid;
    }
    l = group;
  }
  return Join(out);
}

std::vector<std::string> MediaMids(const std::string& sdp) {
  std::vector<std::string> out;
  auto lines = Lines(sdp);
  for (const auto& s : Sections(lines)) {
    if (Starts(lines[s.begin], "m=audio ") || Starts(lines[s.begin], "m=video ")) out.push_back(s.mid);
  }
  return out;
}

}  // namespace velmora::room
