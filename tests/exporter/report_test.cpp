/*
 * Checks the CSV report byte for byte: the header, the order of rows, number formatting, quoting
 * and the sync states. Results are built in memory, written to a scratch folder and read back
 * whole. The last test covers an event without clips and the failures, which must leave an earlier
 * report as it was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "exporter/report.h"
#include "helpers.h"

using bvtest::audio;
using bvtest::clip;
using bvtest::place;
using bvtest::Scratch;
using bvtest::slurp;
using bvtest::video;

namespace {

// The byte order mark is a literal of its own because a hex escape takes in as many hex digits as
// follow: joined to "Archivo", the A would become part of the last escape.
const std::string kHeader =
    "\xEF\xBB\xBF"
    "Archivo;Dispositivo;Inicio (s);Duración (s);Sincronizado;Confianza\r\n";

}  // namespace

TEST(Report, RowsInPositionOrderWithFixedNumbersAndQuoting) {
    engine::SyncResult job;
    place(job, clip(0, "Cam A/A001.MOV", "Cámara A", 65.0, video(1920, 1080, 25.0), audio(2)),
          12.3456, 2.5);
    place(job, clip(1, "Zoom/a;b.wav", "Zoom", 10.125, std::nullopt, audio(1)), 0.0, 3.5);
    place(job, clip(2, "x\"y\".wav", "Zoom", 1.0, std::nullopt, audio(1)), 100.0);
    place(job, clip(3, "Cam A/A002.MOV", "Cámara A", 0.004, video(1920, 1080, 25.0), audio(2)),
          12.3456, 0.4);
    // -1.0005 prints as -1.000 and sorts first. The confidence -0.4 rounds to zero but keeps its
    // sign, giving "-0".
    place(job, clip(4, "línea\nnueva.wav", "Rec", 2.0, std::nullopt, audio(1)), -1.0005, -0.4);
    job.approx.insert(1);
    job.synced.erase(2);
    job.conf.erase(2);
    Scratch s;
    exporter::write_report(job, s.path("r.csv"));
    // Exact halves go to the even digit: 10.125 gives 10.12, and confidences 2.5 and 3.5 give 2
    // and 4. The two clips at 12.3456 stay in job order. A line break inside a quoted name remains
    // a bare LF, while rows end in CRLF.
    EXPECT_EQ(slurp(s.path("r.csv")),
              kHeader +
                  "\"línea\nnueva.wav\";Rec;-1.000;2.00;sí;-0\r\n"
                  "\"Zoom/a;b.wav\";Zoom;0.000;10.12;por hora de cámara;4\r\n"
                  "Cam A/A001.MOV;Cámara A;12.346;65.00;sí;2\r\n"
                  "Cam A/A002.MOV;Cámara A;12.346;0.00;sí;0\r\n"
                  "\"x\"\"y\"\".wav\";Zoom;100.000;1.00;NO;0\r\n");
}

TEST(Report, EmptyEventAndMissingPosition) {
    Scratch s;
    engine::SyncResult empty;
    exporter::write_report(empty, s.path("e.csv"));
    EXPECT_EQ(slurp(s.path("e.csv")), kHeader);

    engine::SyncResult job;
    // Added straight to clips, without place(), so the clip has no position to report.
    job.clips.push_back(clip(0, "a.wav", "A", 1.0, std::nullopt, audio(1)));
    std::ofstream(s.path("r.csv")) << "earlier";
    EXPECT_THROW(exporter::write_report(job, s.path("r.csv")), std::out_of_range);
    EXPECT_EQ(slurp(s.path("r.csv")), "earlier");
    EXPECT_ANY_THROW(exporter::write_report(empty, s.path("missing/r.csv")));
}
