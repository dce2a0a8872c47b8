// File URLs of media files as the two editors expect them: Premiere's "file://localhost/C%3a/…"
// and FCPXML's "file:///C:/…"; Windows paths are handled as text, others as local paths.
#pragma once
#include <string>
#include <string_view>

namespace exporter {

// Premiere pathurl of p. A drive path (C:\x\..\y.mov) is normalised by Windows rules and gives
// "file://localhost/C%3a/y.mov"; a share (\\host\share\…) gives "file://host/share/…"; any
// other path is made absolute against the current folder and gives "file://localhost/abs/…".
// Bytes other than letters, digits, "_.-~/" are percent-encoded in upper-case hex.
std::string path_url(std::string_view p);

// FCPXML media address of p: "file:///C:/y.mov" for a drive path (":" kept), "file://host/share/…"
// for a share, "file:///abs/…" for any other path made absolute.
std::string file_url(std::string_view p);

}  // namespace exporter
