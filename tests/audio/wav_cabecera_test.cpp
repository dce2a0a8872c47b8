// WAV headers that claim more than the file holds: the readers give what the bytes hold, or a
// refusal, never an allocation or a length taken from the claim.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "audio/mezcla.h"
#include "audio/wav.h"
#include "base/errors.h"
#include "base/files.h"
#include "support/wav_hostil.h"

TEST(WavCabecera, TheMixReaderHoldsTheDataLengthToTheFile) {
    base::TempDir d("bv_wavcab_");
    const std::string larga = (d.path() / "larga.wav").string();
    testsupport::write_wav_claiming(larga, 0xFFFFFFF0u);
    const auto [rate, ch, frames] = audio::info_wav(larga);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(ch, 1);
    // The count has to come from the bytes present: an overlong data claim is cut down to the file
    // here, not refused.
    EXPECT_EQ(frames, 48000) << "one second of samples behind a 4 GB claim";
}

TEST(WavCabecera, ClaimsNoFileCanHoldAreRefused) {
    base::TempDir d("bv_wavcab_");
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*make)(const std::string&);
    };
    const Case cases[] = {
        {"fmt chunk claiming 4 GB", [](const std::string& p) { testsupport::write_wav_claiming(p, 96000, 0xFFFFFFF0u); }},
        {"RF64 claiming 2^62 samples", [](const std::string& p) { testsupport::write_rf64_claiming(p, 1ull << 62); }},
    };
    for (const auto& c : cases) {
        const std::string p = (d.path() / "x.wav").string();
        c.make(p);
        EXPECT_THROW(audio::info_wav(p), base::InvalidInput) << c.name;
    }
}

TEST(WavCabecera, TheResultReaderRefusesAFileShorterThanItsHeader) {
    base::TempDir d("bv_wavcab_");
    const std::string p = (d.path() / "corta.wav").string();
    testsupport::write_wav_claiming(p, 0xFFFFFFF0u);
    // Unlike info_wav, this reader rejects a short file. The try block is there to inspect the
    // message as well as the type, so rewording that message means changing the text searched for
    // below.
    try {
        audio::leer_wav24(p, 1);
        FAIL() << "a 4 GB claim over one second of data was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("más corto"), std::string::npos) << e.what();
    }
}
