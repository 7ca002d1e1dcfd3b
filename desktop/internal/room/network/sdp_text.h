// Edits of SDP texts exchanged with the room server that webrtcbin does not
// make itself: each track's id in its m-section's msid (the server pairs media
// with announced tracks by it), and the m-sections an answer refused.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace velmora::room {

// The offer with "a=msid:<stream> <track id>" in each m-section whose mid is
// in trackIds (replacing webrtcbin's own msid and ssrc msid attributes).
std::string WithTrackMsids(const std::string& sdp, const std::string& streamId,
                           const std::map<std::string, std::string>& trackIds);

// The mids of the m-sections an answer refused (port 0).
std::set<std::string> RefusedMids(const std::string& sdp);

// The answer as webrtcbin can keep negotiating with: a refused m-section
// becomes an inactive one inside the bundle (placeholder port 9, direction
// inactive), so its transceiver keeps its m-line in later offers instead of
// webrtcbin trying to recycle it, and the bundle's transport stays the one
// the offer's candidates were gathered for.
std::string WithRefusedAsInactive(const std::string& sdp);

// The offer with the m-sections of refusedMids rejected as a later offer
// keeps a refused line: port 0, out of the bundle group, inactive, with its
// mid and codecs and no transport of its own.
std::string WithRefusedOutsideBundle(const std::string& sdp, const std::set<std::string>& refusedMids);

// The mids of the audio and video m-sections, in order (the data channels'
// application section left out).
std::vector<std::string> MediaMids(const std::string& sdp);

}  // namespace velmora::room
