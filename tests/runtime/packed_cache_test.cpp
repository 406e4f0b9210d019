// The speech model's laid-out weights and timed choices kept between loads: a load
// from the cache computes exactly what a fresh load computes, a damaged or stale
// cache file is laid out again (and replaced), and a cache folder that cannot be
// written changes nothing but the time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/log.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/packed_cache.h"
#include "runtime/parakeet_model.h"
#include "runtime/parakeet_model_writer.h"
#include "runtime/speech_runtime.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace vocalet::runtime {
namespace {

namespace fs = std::filesystem;
using vocalet::testing::TempDir;

std::vector<float> noise(size_t samples, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> s(samples);
    for (size_t i = 0; i < samples; ++i)
        s[i] = dist(rng) + 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i) * (1 + seed % 5)));
    return s;
}

// The model's encoder output and tokens under every kernel the CPU runs, with the
// choices it made at load (the attention path and the pointwise convolutions' integer
// panels follow them).
struct Outputs {
    MatmulKernel kernel;
    AttentionPath attention;
    std::vector<std::vector<float>> encoded;
    std::vector<std::vector<TdtToken>> tokens;
};

Outputs outputs(const ParakeetModel& model) {
    Outputs o{model.chosenKernel(), model.chosenAttention(), {}, {}};
    const Tensor mel = model.features(noise(25000, 7));
    for (MatmulKernel kernel : supportedMatmulKernels()) {
        ScopedMatmulKernel use(kernel);
        const Tensor encoded = model.encode(mel);
        o.encoded.emplace_back(encoded.values().begin(), encoded.values().end());
        o.tokens.push_back(model.decode(encoded, 8192));
    }
    return o;
}

// Compares the floats' bits. Two loads that timed their choices apart may have chosen
// differently, and then compute along other paths: they are compared only when the
// choices agree (`required`: they must).
void expectBitIdentical(const Outputs& a, const Outputs& b, const std::string& what, bool required = true) {
    if (required) {
        EXPECT_EQ(a.kernel, b.kernel) << what;
        EXPECT_EQ(a.attention, b.attention) << what;
    }
    if (a.kernel != b.kernel || a.attention != b.attention) return;
    ASSERT_EQ(a.encoded.size(), b.encoded.size()) << what;
    for (size_t k = 0; k < a.encoded.size(); ++k) {
        ASSERT_EQ(a.encoded[k].size(), b.encoded[k].size()) << what;
        EXPECT_EQ(std::memcmp(a.encoded[k].data(), b.encoded[k].data(), a.encoded[k].size() * sizeof(float)), 0)
            << what << ", " << matmulKernelName(supportedMatmulKernels()[k]);
        EXPECT_EQ(a.tokens[k], b.tokens[k]) << what;
    }
}

ModelLoadOptions cacheIn(const fs::path& folder) { return ModelLoadOptions{folder}; }

// Sets VOCALET_MATMUL_KERNEL for one scope.
class KernelFromEnvironment {
public:
    explicit KernelFromEnvironment(const char* name) {
        if (const char* old = std::getenv("VOCALET_MATMUL_KERNEL")) previous_ = old;
        ::setenv("VOCALET_MATMUL_KERNEL", name, 1);
    }
    ~KernelFromEnvironment() {
        if (previous_) {
            ::setenv("VOCALET_MATMUL_KERNEL", previous_->c_str(), 1);
        } else {
            ::unsetenv("VOCALET_MATMUL_KERNEL");
        }
    }

private:
    std::optional<std::string> previous_;
};

fs::path writeModel(const fs::path& folder, int bits) {
    ParakeetDims dims = ParakeetDims::tiny();
    dims.quantBits = bits;
    ParakeetFolderBuilder(dims).write(folder);
    return folder;
}

// The integer panels exist only on CPUs with AVX2.
bool cpuLaysOutPanels() { return LinearWeight::takesInt8Panels(4, 32, 64); }

TEST(PackedCache, ALoadFromTheCacheComputesExactlyWhatAFreshLoadComputes) {
    if (!cpuLaysOutPanels()) GTEST_SKIP() << "the CPU takes no integer panels";
    TempDir dir;
    for (int bits : {4, 8}) {
        for (bool int8Pointwise : {false, true}) {
            const std::string what = std::to_string(bits) + " bits" + (int8Pointwise ? ", integer kernel forced" : "");
            const fs::path model = writeModel(dir / ("m" + what), bits), cache = dir / ("cache" + what);
            std::optional<KernelFromEnvironment> forced;
            if (int8Pointwise) forced.emplace(matmulKernelName(supportedMatmulKernels().back()));
            const auto fresh = ParakeetModel::load(model, ModelLoadOptions{});
            const auto first = ParakeetModel::load(model, cacheIn(cache));
            const auto second = ParakeetModel::load(model, cacheIn(cache));
            EXPECT_GT(first->loadReport().panelsMade, 0u) << what;
            EXPECT_TRUE(first->loadReport().cacheWritten) << what;
            EXPECT_EQ(second->loadReport().panelsMade, 0u) << what;
            EXPECT_EQ(second->loadReport().panelsFromCache, first->loadReport().panelsMade) << what;
            EXPECT_FALSE(second->loadReport().cacheWritten) << what;
            EXPECT_EQ(second->chosenKernel(), first->chosenKernel()) << what;
            EXPECT_EQ(second->chosenAttention(), first->chosenAttention()) << what;
            // The integer kernels hold requantized panels the others do not: the bytes are
            // those of the load that wrote the cache, and of the one without a cache folder
            // when its timing chose the same kernel.
            EXPECT_EQ(second->weightBytes(), first->weightBytes()) << what;
            if (fresh->chosenKernel() == first->chosenKernel()) {
                EXPECT_EQ(second->weightBytes(), fresh->weightBytes()) << what;
            }
            if (!int8Pointwise) {
                EXPECT_TRUE(second->loadReport().choicesFromCache) << what;
            }
            // The load that wrote the cache laid everything out afresh, as one without a
            // cache folder does.
            const Outputs laidOut = outputs(*first);
            expectBitIdentical(outputs(*second), laidOut, what + ", the load from the cache");
            expectBitIdentical(laidOut, outputs(*fresh), what + ", without a cache folder", false);
        }
    }
}

// A valid cache file for `model`, and its bytes.
struct Prepared {
    fs::path file;
    std::string bytes;
    MatmulKernel kernel;  // the one the load chose
};
Prepared prepare(const fs::path& model, const fs::path& cache) {
    const auto m = ParakeetModel::load(model, cacheIn(cache));
    EXPECT_TRUE(m->loadReport().cacheWritten);
    return {m->loadReport().cacheFile, *readFile(m->loadReport().cacheFile), m->chosenKernel()};
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(PackedCache, ADamagedOrStaleCacheFileIsLaidOutAgainAndReplaced) {
    if (!cpuLaysOutPanels()) GTEST_SKIP() << "the CPU takes no integer panels";
    TempDir dir;
    const fs::path model = writeModel(dir / "m", 4), cache = dir / "cache";
    const Outputs expected = outputs(*ParakeetModel::load(model, ModelLoadOptions{}));
    const Prepared good = prepare(model, cache);
    const size_t size = good.bytes.size();
    ASSERT_GT(size, 8192u);
    uint32_t headerBytes;
    std::memcpy(&headerBytes, good.bytes.data() + 8, 4);
    auto flipped = [](std::string b, size_t at) {
        b[at] = static_cast<char>(b[at] ^ 0x10);
        return b;
    };
    struct Damage {
        const char* name;
        std::function<void()> apply;
        const char* reason;  // in the report's cacheUnused
    };
    const Damage damages[] = {
        {"empty", [&] { writeBytes(good.file, ""); }, "truncated"},
        {"cut inside the header", [&] { writeBytes(good.file, good.bytes.substr(0, 40)); }, "truncated"},
        {"cut by one byte", [&] { writeBytes(good.file, good.bytes.substr(0, size - 1)); }, "truncated"},
        {"cut to half", [&] { writeBytes(good.file, good.bytes.substr(0, size / 2)); }, "truncated"},
        {"one byte longer", [&] { writeBytes(good.file, good.bytes + "x"); }, "truncated or extended"},
        {"another file's magic", [&] { writeBytes(good.file, "NOTAPACK" + good.bytes.substr(8)); }, "not a file"},
        {"a byte of the header flipped", [&] { writeBytes(good.file, flipped(good.bytes, 16 + headerBytes / 2)); },
         "checksum"},
        {"the header's size changed", [&] { writeBytes(good.file, flipped(good.bytes, 10)); }, ""},
        {"a byte of the codes flipped", [&] { writeBytes(good.file, flipped(good.bytes, size / 2)); }, "checksum"},
        {"the last byte flipped", [&] { writeBytes(good.file, flipped(good.bytes, size - 1)); }, ""},
        {"zeros over the data", [&] {
             std::string b = good.bytes;
             std::fill(b.begin() + static_cast<long>(size / 3), b.begin() + static_cast<long>(size / 3 + 4096), '\0');
             writeBytes(good.file, b);
         }, "checksum"},
        {"a folder in its place", [&] {
             fs::remove(good.file);
             fs::create_directory(good.file);
         }, "not a regular file"},
        {"the model file touched since",
         [&] {
             writeBytes(good.file, good.bytes);
             fs::last_write_time(model / "model.safetensors",
                                 fs::last_write_time(model / "model.safetensors") + std::chrono::seconds(5));
         },
         "another model file"},
    };
    for (const Damage& d : damages) {
        fs::remove_all(good.file);
        writeBytes(good.file, good.bytes);
        // A valid file, as the one the damage is applied to.
        ASSERT_EQ(ParakeetModel::load(model, cacheIn(cache))->loadReport().panelsMade, 0u) << d.name;
        d.apply();
        const auto damaged = ParakeetModel::load(model, cacheIn(cache));
        const ModelLoadReport& r = damaged->loadReport();
        EXPECT_EQ(r.panelsFromCache, 0u) << d.name;
        EXPECT_GT(r.panelsMade, 0u) << d.name;
        EXPECT_NE(r.cacheUnused.find(d.reason), std::string::npos) << d.name << ": " << r.cacheUnused;
        EXPECT_FALSE(r.choicesFromCache) << d.name;
        const Outputs laidOut = outputs(*damaged);
        expectBitIdentical(laidOut, expected, d.name, false);
        // The file laid out again replaced the damaged one, and the next load takes it.
        EXPECT_TRUE(r.cacheWritten) << d.name;
        const auto next = ParakeetModel::load(model, cacheIn(cache));
        EXPECT_EQ(next->loadReport().panelsMade, 0u) << d.name;
        EXPECT_GT(next->loadReport().panelsFromCache, 0u) << d.name;
        expectBitIdentical(outputs(*next), laidOut, std::string(d.name) + ", then from the new file");
    }
    // No temporary file is left beside the cache file.
    for (const auto& entry : fs::directory_iterator(cache / "packed"))
        EXPECT_EQ(entry.path().extension(), ".pack") << entry.path();
}

// `bytes` (a whole cache file) with its header JSON as `change` leaves it and the header's
// checksum made to match: a file that passes every checksum but holds what no load wrote.
// The sections move 4 KB on first (their offsets and the size with them), so that a
// longer header still fits before them.
std::string withHeader(const std::string& bytes, const std::function<void(nlohmann::json&)>& change) {
    uint32_t headerBytes;
    std::memcpy(&headerBytes, bytes.data() + 8, 4);
    nlohmann::json header = nlohmann::json::parse(bytes.substr(16, headerBytes));
    const uint64_t dataStart = header["sections"].empty() ? header["size"].get<uint64_t>()
                                                          : header["sections"][0]["offset"].get<uint64_t>();
    constexpr uint64_t kShift = 4096;
    for (auto& section : header["sections"]) section["offset"] = section["offset"].get<uint64_t>() + kShift;
    header["size"] = header["size"].get<uint64_t>() + kShift;
    change(header);
    const std::string text = header.dump();
    EXPECT_LE(16 + text.size(), dataStart + kShift);
    std::string out = bytes.substr(0, 8);
    const uint32_t size = static_cast<uint32_t>(text.size()), crc = crc32c(text.data(), text.size());
    out.append(reinterpret_cast<const char*>(&size), 4).append(reinterpret_cast<const char*>(&crc), 4).append(text);
    out.resize(static_cast<size_t>(dataStart + kShift), '\0');
    return out + bytes.substr(static_cast<size_t>(dataStart));
}

// Whatever a cache file that passes its checksums holds in its header (a field of
// another kind, out of range, missing or twice, sizes past the file), the load takes
// nothing of it, lays everything out as a fresh load does and replaces the file; the
// next load takes the new one.
TEST(PackedCache, AHeaderThatPassesItsChecksumButHoldsAnythingElseIsLaidOutAgain) {
    TempDir dir;
    const fs::path model = writeModel(dir / "m", 4), cache = dir / "cache";
    const Outputs expected = outputs(*ParakeetModel::load(model, ModelLoadOptions{}));
    const Prepared good = prepare(model, cache);
    // The file as written loads, once moved as withHeader moves it.
    writeBytes(good.file, withHeader(good.bytes, [](nlohmann::json&) {}));
    {
        const auto m = ParakeetModel::load(model, cacheIn(cache));
        ASSERT_TRUE(m->loadReport().choicesFromCache) << m->loadReport().cacheUnused;
        ASSERT_EQ(m->loadReport().panelsMade, 0u);
        ASSERT_FALSE(m->loadReport().cacheWritten);
    }
    using J = nlohmann::json;
    auto contents = [](J& h) -> J& { return h["contents"]; };
    auto choices = [&](J& h) -> J& { return contents(h)["choices"][0]; };
    auto panel = [&](J& h) -> J& { return contents(h)["panels"][0]; };
    struct Damage {
        const char* name;
        std::function<void(J&)> change;
        bool needsPanels = false;
    };
    const Damage damages[] = {
        {"a time as a string", [&](J& h) { choices(h)["pointwise"]["libraryMs"] = "0.5"; }},
        {"a negative time", [&](J& h) { choices(h)["pointwise"]["panelsMs"] = -1.0; }},
        {"a layout of no name", [&](J& h) { choices(h)["pointwise"]["name"] = "diagonal"; }},
        {"the choices as an object", [&](J& h) { contents(h)["choices"] = J::object(); }},
        {"the choices missing", [&](J& h) { contents(h).erase("choices"); }},
        {"a set of choices as a number", [&](J& h) { contents(h)["choices"][0] = 7; }},
        {"a set for no condition", [&](J& h) { choices(h).erase("for"); }},
        {"two sets for the same condition", [&](J& h) { contents(h)["choices"].push_back(choices(h)); }},
        {"a kernel of no name", [&](J& h) { choices(h)["kernel"] = {{"name", "int3"}, {"line", "kernel int3"}}; }},
        {"a kernel's line as a number", [&](J& h) { choices(h)["kernel"] = {{"name", "fp32"}, {"line", 3}}; }},
        {"an attention path as a list", [&](J& h) { choices(h)["attention"] = J::array(); }},
        {"an attention path of no name", [&](J& h) { choices(h)["attention"]["name"] = "sideways"; }},
        {"the contents as a list", [&](J& h) { h["contents"] = J::array(); }},
        {"the panels as a string", [&](J& h) { contents(h)["panels"] = "all"; }},
        {"a panel's rows as a string", [&](J& h) { panel(h)["out"] = "64"; }, true},
        {"a panel's rows past any model", [&](J& h) { panel(h)["out"] = int64_t{1} << 40; }, true},
        {"a panel's bits as a fraction", [&](J& h) { panel(h)["bits"] = 3.5; }, true},
        {"a panel's bits of no layout", [&](J& h) { panel(h)["bits"] = 3; }, true},
        {"a negative centre", [&](J& h) { panel(h)["centre"] = -1; }, true},
        {"a panel's name missing", [&](J& h) { panel(h).erase("name"); }, true},
        {"a panel larger than the file", [&](J& h) { panel(h)["in"] = 1 << 20; }, true},
        {"a panel listed twice", [&](J& h) { contents(h)["panels"].push_back(panel(h)); }, true},
        {"a section's checksum as a string", [&](J& h) { h["sections"][0]["crc"] = "x"; }, true},
        {"a section's checksum past 32 bits", [&](J& h) { h["sections"][0]["crc"] = uint64_t{1} << 40; }, true},
        {"a negative offset", [&](J& h) { h["sections"][0]["offset"] = -64; }, true},
        {"a section named twice", [&](J& h) { h["sections"].push_back(h["sections"][0]); }, true},
        {"the sections as an object", [&](J& h) { h["sections"] = J::object(); }},
        {"the size as a string", [&](J& h) { h["size"] = std::to_string(h["size"].get<uint64_t>()); }},
        {"the key as a number", [&](J& h) { h["key"] = 5; }},
        {"the header a list", [&](J& h) { h = J::array({h}); }},
    };
    const bool panels = !nlohmann::json::parse(good.bytes.substr(16, [&] {
                             uint32_t n;
                             std::memcpy(&n, good.bytes.data() + 8, 4);
                             return n;
                         }()))["contents"]["panels"].empty();
    EXPECT_EQ(panels, cpuLaysOutPanels());
    for (const Damage& d : damages) {
        if (d.needsPanels && !panels) continue;
        SCOPED_TRACE(d.name);
        writeBytes(good.file, withHeader(good.bytes, d.change));
        std::shared_ptr<ParakeetModel> damaged;
        ASSERT_NO_THROW(damaged = ParakeetModel::load(model, cacheIn(cache)));
        const ModelLoadReport& r = damaged->loadReport();
        EXPECT_FALSE(r.cacheUnused.empty());
        EXPECT_EQ(r.panelsFromCache, 0u) << r.cacheUnused;
        EXPECT_FALSE(r.choicesFromCache) << r.cacheUnused;
        EXPECT_EQ(r.panelsMade > 0, panels);
        EXPECT_TRUE(r.cacheWritten);
        expectBitIdentical(outputs(*damaged), expected, d.name, false);
        const auto next = ParakeetModel::load(model, cacheIn(cache));
        EXPECT_EQ(next->loadReport().panelsMade, 0u) << next->loadReport().cacheUnused;
        EXPECT_TRUE(next->loadReport().choicesFromCache) << next->loadReport().cacheUnused;
        EXPECT_FALSE(next->loadReport().cacheWritten);
    }
}

// Choices an earlier program made by another rule for choosing the kernel (its file
// says "kernel timed; …" where this rule's name stands) are not taken: the kernel is
// timed again, while the panels, which no rule changes, are read; the new choices are
// kept beside the old ones and taken by the next load.
TEST(PackedCache, AKernelChosenByAnEarlierRuleIsTimedAgain) {
    TempDir dir;
    const fs::path model = writeModel(dir / "m", 4), cache = dir / "cache";
    const Prepared good = prepare(model, cache);
    using J = nlohmann::json;
    writeBytes(good.file, withHeader(good.bytes, [](J& h) {
        for (J& set : h["contents"]["choices"]) {
            std::string condition = set["for"].get<std::string>();
            condition.replace(0, condition.find(';'), "kernel timed");
            set["for"] = condition;
        }
    }));
    const auto m = ParakeetModel::load(model, cacheIn(cache));
    const ModelLoadReport& r = m->loadReport();
    EXPECT_FALSE(r.choicesFromCache);
    // Timed again, the choice may fall on another kernel than the first load's (the
    // times of a tiny model are a fraction of a millisecond); where it is the same one,
    // its panels are read from the file, none laid out again.
    if (m->chosenKernel() == good.kernel) EXPECT_EQ(r.panelsMade, 0u) << r.cacheUnused;
    EXPECT_EQ(r.panelsFromCache > 0, cpuLaysOutPanels());
    EXPECT_TRUE(r.cacheWritten);
    const bool timed = supportedMatmulKernels().size() > 1;
    EXPECT_EQ(r.kernelTimes.empty(), !timed);
    const auto next = ParakeetModel::load(model, cacheIn(cache));
    EXPECT_TRUE(next->loadReport().choicesFromCache) << next->loadReport().cacheUnused;
    EXPECT_TRUE(next->loadReport().kernelTimes.empty());
    EXPECT_EQ(next->chosenKernel(), m->chosenKernel());
}

// Only a regular file of this user's that no one else may write is read: a FIFO at the
// cache path is not waited on, and neither a link, another user's file nor one others
// may write is taken, whatever it holds (here a valid file). Each is laid out again and
// replaced by a file of the user's own.
TEST(PackedCache, OnlyTheUsersOwnRegularFileIsReadAndNothingElseIsWaitedOn) {
    TempDir dir;
    const fs::path model = writeModel(dir / "m", 4), cache = dir / "cache";
    const Prepared good = prepare(model, cache);
    struct Case {
        const char* name;
        std::function<void()> place;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(good.file.c_str(), 0600), 0); }, "not a regular file"},
        {"a link to a valid file",
         [&] {
             writeBytes(dir / "elsewhere.pack", good.bytes);
             fs::permissions(dir / "elsewhere.pack", fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink(dir / "elsewhere.pack", good.file);
         },
         "not a regular file"},
        {"a file the group may write",
         [&] {
             writeBytes(good.file, good.bytes);
             fs::permissions(good.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
         },
         "other users may write it"},
        {"a file anyone may write",
         [&] {
             writeBytes(good.file, good.bytes);
             fs::permissions(good.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
         },
         "other users may write it"},
    };
    if (::geteuid() == 0)  // only root can give a file away
        cases.push_back({"another user's file",
                         [&] {
                             writeBytes(good.file, good.bytes);
                             fs::permissions(good.file, fs::perms::owner_read | fs::perms::owner_write);
                             ASSERT_EQ(::chown(good.file.c_str(), 65534, 65534), 0);
                         },
                         "belongs to another user"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(good.file);
        c.place();
        // A load that waited on the FIFO is let go by a writer, and then fails the test.
        std::atomic<bool> loaded{false};
        std::shared_ptr<ParakeetModel> m;
        std::thread loading([&] {
            m = ParakeetModel::load(model, cacheIn(cache));
            loaded = true;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!loaded && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!loaded) {
            const int writer = ::open(good.file.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        loading.join();
        ASSERT_TRUE(loaded);
        const ModelLoadReport& r = m->loadReport();
        EXPECT_NE(r.cacheUnused.find(c.reason), std::string::npos) << r.cacheUnused;
        EXPECT_EQ(r.panelsFromCache, 0u);
        EXPECT_FALSE(r.choicesFromCache);
        EXPECT_TRUE(r.cacheWritten);
        struct stat st {};
        ASSERT_EQ(::lstat(good.file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(ParakeetModel::load(model, cacheIn(cache))->loadReport().choicesFromCache);
    }
    // The link was replaced, not followed: what it pointed at is as it was.
    EXPECT_EQ(*readFile(dir / "elsewhere.pack"), good.bytes);
}

// A model wide enough that keeping its weights takes a while (about 10 MB of panels).
fs::path writeWideModel(const fs::path& folder) {
    ParakeetDims dims = ParakeetDims::tiny();
    dims.quantBits = 4;
    dims.dModel = 512;
    dims.heads = 8;
    dims.layers = 3;
    ParakeetFolderBuilder(dims).write(folder);
    return folder;
}

// A model released while it keeps its weights (switched away from, or the application
// quitting, right after a first start) gives the write up instead of waiting for all
// of it: nothing is left behind, and the next load lays the weights out again.
TEST(PackedCache, AModelReleasedDuringItsWriteGivesTheWriteUp) {
    if (!cpuLaysOutPanels()) GTEST_SKIP() << "the CPU takes no integer panels";
    TempDir dir;
    const fs::path model = writeWideModel(dir / "m");
    int givenUp = 0;
    for (int round = 0; round < 5 && givenUp == 0; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path cache = dir / ("cache" + std::to_string(round));
        ParakeetModel::load(model, cacheIn(cache)).reset();
        bool whole = false;
        std::error_code ec;
        for (fs::directory_iterator it(cache / "packed", ec), end; !ec && it != end; it.increment(ec)) {
            EXPECT_EQ(it->path().extension(), ".pack") << it->path() << " was left behind";
            whole = true;
        }
        if (!whole) ++givenUp;
        // A write that finished before the release is taken; else the weights are laid out and kept.
        const auto next = ParakeetModel::load(model, cacheIn(cache));
        EXPECT_EQ(next->loadReport().panelsMade > 0, !whole);
        EXPECT_EQ(next->loadReport().cacheWritten, !whole);
    }
    EXPECT_GT(givenUp, 0) << "every write finished before its model was released";
}

constexpr const char* kEndChildVariable = "VOCALET_PACKED_CACHE_END_CHILD";

// The child of the test below ("<model folder>|<cache folder>|<bytes>" in the variable):
// loads the model with its files capped at <bytes>, so that the kernel ends the process
// with SIGXFSZ at the background write's first byte past the cap, as a kill or a crash at
// that moment would (the temporary file part-written, the thread not joined). Exit status
// 2 when the write finished below the cap, 3 when it never came.
TEST(PackedCache, ChildEndsWhileItKeepsItsWeights) {
    const char* folders = std::getenv(kEndChildVariable);
    if (!folders) GTEST_SKIP() << "runs only as the child of AnEndDuringTheWriteLeavesNothingALoadTrusts";
    const std::string all = folders;
    const size_t first = all.find('|'), second = all.find('|', first + 1);
    const fs::path model = all.substr(0, first), cache = all.substr(first + 1, second - first - 1);
    const rlim_t cap = std::stoull(all.substr(second + 1));
    const rlimit noCore{0, 0}, capped{cap, cap};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::setrlimit(RLIMIT_FSIZE, &capped);
    const auto m = ParakeetModel::load(model, cacheIn(cache));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        for (fs::directory_iterator it(cache / "packed", ec), last; !ec && it != last; it.increment(ec))
            if (it->path().extension() == ".pack") ::_exit(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::_exit(3);
}

// A process that ends while a first start keeps its weights leaves no file that a later
// load takes half-written: the next start lays them out again, keeps them, and removes
// what the ended process left behind. The end comes at the start of the weights and
// near the end of them.
TEST(PackedCache, AnEndDuringTheWriteLeavesNothingALoadTrusts) {
    if (!cpuLaysOutPanels()) GTEST_SKIP() << "the CPU takes no integer panels";
    TempDir dir;
    const fs::path model = writeWideModel(dir / "m");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    for (const rlim_t cap : {rlim_t{64} << 10, rlim_t{8} << 20}) {
        SCOPED_TRACE("ended at byte " + std::to_string(cap));
        const fs::path cache = dir / ("cache" + std::to_string(cap));
        // The child ends as a kill does, with the background write's thread not joined:
        // under ThreadSanitizer that is no leak to report.
        testing::ChildProcess child(
            {self.string(), "--gtest_filter=PackedCache.ChildEndsWhileItKeepsItsWeights"},
            {std::string(kEndChildVariable) + "=" + model.string() + "|" + cache.string() + "|" + std::to_string(cap),
             "TSAN_OPTIONS=report_thread_leaks=0"});
        const int status = child.wait(300);
        ASSERT_EQ(child.endingSignal(), SIGXFSZ) << "the child ended with status " << status;
        size_t temporaries = 0;
        for (const auto& entry : fs::directory_iterator(cache / "packed")) {
            EXPECT_NE(entry.path().extension(), ".pack") << entry.path();
            temporaries += entry.path().filename().string().find(".tmp-") != std::string::npos;
        }
        EXPECT_EQ(temporaries, 1u) << "the ended write left no part-written file";
        const auto next = ParakeetModel::load(model, cacheIn(cache));
        const ModelLoadReport& r = next->loadReport();
        EXPECT_EQ(r.cacheUnused, "there is none");
        EXPECT_GT(r.panelsMade, 0u);
        EXPECT_TRUE(r.cacheWritten);
        for (const auto& entry : fs::directory_iterator(cache / "packed"))
            EXPECT_EQ(entry.path().extension(), ".pack") << entry.path() << " was left behind";
    }
}

TEST(PackedCache, ACacheMadeForAnotherComputePoolIsNotTaken) {
    if (!cpuLaysOutPanels()) GTEST_SKIP() << "the CPU takes no integer panels";
    TempDir dir;
    const fs::path model = writeModel(dir / "m", 4), cache = dir / "cache";
    prepare(model, cache);
    ComputePool other(ComputePool::shared().threads() + 1);
    ScopedComputePool scope(other);
    const auto m = ParakeetModel::load(model, cacheIn(cache));
    EXPECT_EQ(m->loadReport().panelsFromCache, 0u);
    EXPECT_NE(m->loadReport().cacheUnused.find("another model file, CPU"), std::string::npos)
        << m->loadReport().cacheUnused;
}

constexpr const char* kConditionChildVariable = "VOCALET_PACKED_CACHE_CONDITION_CHILD";

// The child of the test below ("<model folder>|<cache folder>" in the variable, a cap in
// VOCALET_CPU_LEVEL): loads the model; exit status 11 when it took the choices from the
// cache, else 10 when it kept its own, 12 when it did not.
TEST(PackedCache, ChildLoadsUnderItsOwnCap) {
    const char* folders = std::getenv(kConditionChildVariable);
    if (!folders) GTEST_SKIP() << "runs only as the child of ChoicesAreTakenOnlyUnderTheConditionsTheyWereMadeUnder";
    const std::string both = folders;
    const auto m = ParakeetModel::load(both.substr(0, both.find('|')), cacheIn(both.substr(both.find('|') + 1)));
    const ModelLoadReport& r = m->loadReport();
    ::_exit(r.choicesFromCache ? 11 : r.cacheWritten ? 10 : 12);
}

// Choices timed while VOCALET_MATMUL_KERNEL forced a kernel (the attention path then
// timed among that kernel's) are not taken by a start without it, nor the other way
// round; each condition's choices are kept beside the other's. A cap on the CPU's
// features (VOCALET_CPU_LEVEL) makes another cache altogether.
TEST(PackedCache, ChoicesAreTakenOnlyUnderTheConditionsTheyWereMadeUnder) {
    TempDir dir;
    const fs::path model = writeModel(dir / "m", 4), cache = dir / "cache";
    struct Step {
        const char* forced;  // VOCALET_MATMUL_KERNEL; empty: none
        bool fromCache;      // whether the choices come from an earlier start
    };
    const Step steps[] = {{"fp32", false}, {"", false}, {"fp32", true}, {"", true}};
    for (const Step& step : steps) {
        const std::string what = std::string(*step.forced ? "forced " : "timed ") + step.forced;
        std::optional<KernelFromEnvironment> forced;
        if (*step.forced) forced.emplace(step.forced);
        const auto m = ParakeetModel::load(model, cacheIn(cache));
        EXPECT_EQ(m->loadReport().choicesFromCache, step.fromCache) << what << ": " << m->loadReport().cacheUnused;
        EXPECT_EQ(m->loadReport().cacheWritten, !step.fromCache) << what;
        if (*step.forced) {
            EXPECT_EQ(m->chosenKernel(), MatmulKernel::Fp32);
            EXPECT_NE(m->chosenAttention(), AttentionPath::Bf16Panels) << what;
        }
    }
    // Under another cap, in a process of its own (the cap holds for a whole process).
    const CpuLevel other = cpuLevelCap() != CpuLevel::Portable ? CpuLevel::Portable : CpuLevel::Avx2;
    if (other == CpuLevel::Avx2 && !detectedCpuFeatures().x86_64v3) GTEST_SKIP() << "no other level to cap at";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    auto child = [&] {
        testing::ChildProcess run({self.string(), "--gtest_filter=PackedCache.ChildLoadsUnderItsOwnCap"},
                                  {std::string(kConditionChildVariable) + "=" + model.string() + "|" + cache.string(),
                                   std::string("VOCALET_CPU_LEVEL=") + cpuLevelName(other)});
        return run.wait(120);
    };
    EXPECT_EQ(child(), 10) << "the capped start took the uncapped one's choices";
    EXPECT_EQ(child(), 11) << "the capped start's own choices were not kept";
    const auto back = ParakeetModel::load(model, cacheIn(cache));
    EXPECT_FALSE(back->loadReport().choicesFromCache) << "the capped start's choices were taken without the cap";
    EXPECT_TRUE(back->loadReport().cacheWritten);
}

// A cache folder that cannot be written: the model loads as without one, and nothing
// is left behind.
TEST(PackedCache, ACacheThatCannotBeWrittenOnlyMeansLayingOutAtEveryLoad) {
    TempDir dir;
    const fs::path model = writeModel(dir / "m", 4);
    const Outputs expected = outputs(*ParakeetModel::load(model, ModelLoadOptions{}));
    writeBytes(dir / "file", "not a folder");
    {
        // The cache folder's place is taken by a file.
        const auto m = ParakeetModel::load(model, cacheIn(dir / "file" / "cache"));
        EXPECT_FALSE(m->loadReport().cacheWritten);
        expectBitIdentical(outputs(*m), expected, "cache folder under a file", false);
    }
    if (::geteuid() != 0) {
        // A folder without write permission (root writes there anyway).
        fs::create_directories(dir / "readonly" / "packed");
        fs::permissions(dir / "readonly" / "packed", fs::perms::owner_read | fs::perms::owner_exec);
        const auto m = ParakeetModel::load(model, cacheIn(dir / "readonly"));
        EXPECT_FALSE(m->loadReport().cacheWritten);
        expectBitIdentical(outputs(*m), expected, "read-only cache folder", false);
        fs::permissions(dir / "readonly" / "packed", fs::perms::owner_all);
    }
    if (cpuLaysOutPanels()) {
        // A full disk: files may not grow past 4 KB while the model loads.
        struct sigaction ignore {}, previous {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previous);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto m = ParakeetModel::load(model, cacheIn(dir / "full"));
        const ModelLoadReport& r = m->loadReport();  // the cache file written (or not) meanwhile
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::sigaction(SIGXFSZ, &previous, nullptr);
        EXPECT_FALSE(r.cacheWritten);
        EXPECT_GT(m->loadReport().panelsMade, 0u);
        expectBitIdentical(outputs(*m), expected, "full disk", false);
        EXPECT_TRUE(fs::is_empty(dir / "full" / "packed")) << "a partial file was left behind";
    }
}

// The cache folder is the user's alone, and so is each file; files of model files that
// are gone are removed when the next one is written.
TEST(PackedCache, FilesArePrivateAndThoseOfRemovedModelsGo) {
    if (!cpuLaysOutPanels()) GTEST_SKIP() << "the CPU takes no integer panels";
    TempDir dir;
    const fs::path cache = dir / "cache";
    const Prepared a = prepare(writeModel(dir / "a", 4), cache);
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(cache / "packed").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(a.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Folders that were there, open to everyone, are brought to the user's alone by a
    // write; the folder the cache folder lies in is not the cache's and stays as it was.
    {
        const fs::path shared = dir / "shared", open = shared / "cache";
        fs::create_directories(open / "packed");
        for (const fs::path& f : {shared, open, open / "packed"}) fs::permissions(f, fs::perms::all);
        prepare(writeModel(dir / "c", 4), open);
        EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(open / "packed").permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms::all);
        fs::remove_all(dir / "c");
    }
    fs::remove_all(dir / "a");
    const Prepared b = prepare(writeModel(dir / "b", 4), cache);
    EXPECT_NE(a.file, b.file);
    EXPECT_FALSE(fs::exists(a.file));
    EXPECT_TRUE(fs::exists(b.file));
}

// A program of the system's, looked up on PATH and in the folders of root's programs
// (which a test's PATH may lack); empty when there is none.
std::string systemProgram(const std::string& name) {
    if (testing::commandExists(name)) return name;
    for (const char* folder : {"/usr/sbin", "/sbin"})
        if (::access((fs::path(folder) / name).c_str(), X_OK) == 0) return (fs::path(folder) / name).string();
    return {};
}

// Why no NTFS image can be mounted here; empty when one can.
std::string whyNoNtfs() {
    if (::geteuid() != 0) return "mounting an NTFS image needs root";
    for (const char* program : {"mkntfs", "ntfs-3g"})
        if (systemProgram(program).empty()) return std::string(program) + " is missing (the ntfs-3g package)";
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    ::close(fuse);
    return {};
}

// A fresh 64 MB NTFS image mounted by ntfs-3g with `options` ("" for its defaults), as a
// disk shared with Windows is; unmounted at the end. `whyNot()` says why it is not.
class NtfsMount {
public:
    explicit NtfsMount(const std::string& options) : image_(dir_ / "ntfs.img"), mountPoint_(dir_ / "mnt") {
        fs::create_directories(mountPoint_);
        std::ofstream(image_, std::ios::binary).close();
        fs::resize_file(image_, uintmax_t{64} << 20);
        if (testing::runCommand({systemProgram("mkntfs"), "-Q", "-F", image_.string()}) != 0) {
            whyNot_ = "mkntfs cannot format the image";
            return;
        }
        std::vector<std::string> argv{systemProgram("ntfs-3g")};
        if (!options.empty()) argv.insert(argv.end(), {"-o", options});
        argv.insert(argv.end(), {image_.string(), mountPoint_.string()});
        if (testing::runCommand(argv) != 0) {
            whyNot_ = "ntfs-3g cannot mount the image" + (options.empty() ? "" : " with " + options);
            return;
        }
        mounted_ = true;
    }
    ~NtfsMount() {
        if (mounted_ && ::umount2(mountPoint_.c_str(), 0) != 0) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    NtfsMount(const NtfsMount&) = delete;
    NtfsMount& operator=(const NtfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& whyNot() const { return whyNot_; }
    const fs::path& path() const { return mountPoint_; }

private:
    TempDir dir_;
    fs::path image_, mountPoint_;
    bool mounted_ = false;
    std::string whyNot_;
};

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder whose files a later load would refuse keeps nothing: on a file system
// without Unix permissions (NTFS through ntfs-3g shows every file writable by all, and
// with uid= gives them all to that user) each start would otherwise write the whole
// file for the next start to refuse. The load keeps nothing there (the file it tries
// is removed before anything is written into it), says why once, and removes a file
// kept there before; mounted so that the files are the user's alone (umask=077), NTFS
// keeps the weights as any folder does.
TEST(PackedCache, AFolderWhoseFilesWouldBeRefusedKeepsNothing) {
    if (const std::string why = whyNoNtfs(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const fs::path model = writeModel(dir / "m", 4);
    const Prepared earlier = prepare(model, dir / "earlier");  // a valid file, to be copied there
    struct Case {
        const char* name;
        std::optional<std::string> mountOptions;  // none: a folder of the test's own
        const char* refusal;                      // what the log says of the folder; none: the weights are kept
        const char* readerReason;                 // why the load does not take a file found there
    };
    const Case cases[] = {
        {"an ordinary folder", std::nullopt, nullptr, nullptr},
        {"NTFS with ntfs-3g's defaults", "",
         " shows files writable by others (a file system without Unix permissions)", "other users may write it"},
        {"NTFS given to another user (uid=65534)", "uid=65534", " gives the files made there to another user",
         "belongs to another user"},
        {"NTFS of the user's alone (umask=077)", "umask=077", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<NtfsMount> disk;
        fs::path cache = dir / "cache";
        if (c.mountOptions) {
            disk.emplace(*c.mountOptions);
            ASSERT_TRUE(disk->mounted()) << disk->whyNot();
            cache = disk->path() / "cache";
        }
        const fs::path packed = cache / "packed";
        LogCapture log;
        const auto first = ParakeetModel::load(model, cacheIn(cache));
        const ModelLoadReport& r = first->loadReport();
        EXPECT_EQ(r.cacheUnused, "there is none");
        if (!c.refusal) {
            EXPECT_TRUE(r.cacheWritten);
            EXPECT_EQ(filesIn(packed), std::vector<std::string>{r.cacheFile.filename().string()});
            const auto next = ParakeetModel::load(model, cacheIn(cache));
            EXPECT_TRUE(next->loadReport().choicesFromCache) << next->loadReport().cacheUnused;
            EXPECT_EQ(next->loadReport().panelsMade, 0u);
            EXPECT_FALSE(next->loadReport().cacheWritten);
            EXPECT_EQ(log.count("not kept"), 0u) << log.text();
            continue;
        }
        const std::string line = "ParakeetModel: the weights laid out for this CPU are not kept: " + packed.string() +
                                 c.refusal + ", so a kept file would be refused\n";
        EXPECT_FALSE(r.cacheWritten);
        EXPECT_EQ(filesIn(packed), std::vector<std::string>{});
        EXPECT_EQ(log.count(line), 1u) << log.text();
        EXPECT_EQ(log.count("cannot be kept"), 0u) << log.text();
        // The next load finds nothing, writes nothing and says nothing more (once a start).
        {
            const auto next = ParakeetModel::load(model, cacheIn(cache));
            EXPECT_EQ(next->loadReport().cacheUnused, "there is none");
            EXPECT_FALSE(next->loadReport().choicesFromCache);
            EXPECT_FALSE(next->loadReport().cacheWritten);
            EXPECT_EQ(filesIn(packed), std::vector<std::string>{});
            EXPECT_EQ(log.count("not kept"), 1u) << log.text();
        }
        // A file kept there before (the same bytes as a trusted one) is refused and removed.
        writeBytes(r.cacheFile, earlier.bytes);
        ASSERT_EQ(filesIn(packed), std::vector<std::string>{r.cacheFile.filename().string()});
        const auto after = ParakeetModel::load(model, cacheIn(cache));
        EXPECT_NE(after->loadReport().cacheUnused.find(c.readerReason), std::string::npos)
            << after->loadReport().cacheUnused;
        EXPECT_EQ(after->loadReport().panelsFromCache, 0u);
        EXPECT_FALSE(after->loadReport().cacheWritten);
        EXPECT_EQ(filesIn(packed), std::vector<std::string>{});
    }
}

TEST(PackedCache, StandardOptionsUseTheUsersCacheFolderUnlessTurnedOff) {
    const char* old = std::getenv("XDG_CACHE_HOME");
    const std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", "/somewhere/cache", 1);
    EXPECT_EQ(ModelLoadOptions::standard().cacheDirectory, fs::path("/somewhere/cache/Vocalet"));
    ::setenv("XDG_CACHE_HOME", "relative", 1);  // not absolute: ignored, as XDG says
    const char* home = std::getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(ModelLoadOptions::standard().cacheDirectory, fs::path(home) / ".cache" / "Vocalet");
    }
    {
        WithoutPackedCache off;
        EXPECT_FALSE(ModelLoadOptions::standard().cacheDirectory);
    }
    EXPECT_TRUE(ModelLoadOptions::standard().cacheDirectory);
    if (previous) {
        ::setenv("XDG_CACHE_HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

// Sections of every length come back as written, wherever their destination lies; a
// file that changes under an open reader (cut short, or a byte changed) fails the
// read with the section and the reason instead of handing anything on.
TEST(PackedCache, SectionsAreReadBackWholeAndAFileChangedAfterOpeningFailsTheRead) {
    TempDir dir;
    std::mt19937 rng(11);
    std::vector<std::string> sections;
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{4097}, size_t{100003}, size_t{3} << 20})
        sections.emplace_back(n, '\0');
    for (auto& bytes : sections)
        for (char& c : bytes) c = static_cast<char>(rng());
    PackedCacheWriter writer;
    for (size_t i = 0; i < sections.size(); ++i)
        writer.add("s" + std::to_string(i), std::as_bytes(std::span(sections[i].data(), sections[i].size())));
    writer.setContents({{"what", "sections"}});
    const fs::path file = dir / "cache" / "one.pack";
    std::string why;
    ASSERT_EQ(writer.write(file, "key", (dir / "model").string(), why), PackedCacheWriter::Outcome::Written) << why;

    auto readAll = [&](std::vector<std::string>& into, std::string& reason) {
        auto opened = PackedCacheFile::open(file, "key", reason);
        if (!opened) return false;
        into.assign(sections.size(), std::string());
        std::vector<PackedCacheFile::Destination> to;
        for (size_t i = 0; i < sections.size(); ++i) {
            into[i].assign(sections[i].size(), '\x5A');
            to.push_back({"s" + std::to_string(i), std::as_writable_bytes(std::span(into[i].data(), into[i].size()))});
        }
        return opened->read(to, reason);
    };
    std::vector<std::string> got;
    ASSERT_TRUE(readAll(got, why)) << why;
    EXPECT_EQ(got, sections);
    {
        auto opened = PackedCacheFile::open(file, "another key", why);
        EXPECT_FALSE(opened);
        EXPECT_NE(why.find("another model file"), std::string::npos) << why;
    }

    // Changed once the reader has it open: the header was right when it was checked.
    struct Change {
        const char* what;
        std::function<void(const fs::path&)> change;
        const char* reason;
    };
    const auto size = fs::file_size(file);
    const Change changes[] = {
        {"cut short", [&](const fs::path& f) { fs::resize_file(f, size - 1000); }, "cannot be read"},
        {"last byte changed",
         [&](const fs::path& f) {
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekg(static_cast<std::streamoff>(size - 1));
             const char c = static_cast<char>(io.get() ^ 0x10);
             io.seekp(static_cast<std::streamoff>(size - 1));
             io.put(c);
         },
         "does not match its checksum"},
    };
    for (const auto& c : changes) {
        ASSERT_EQ(writer.write(file, "key", (dir / "model").string(), why), PackedCacheWriter::Outcome::Written) << why;
        auto opened = PackedCacheFile::open(file, "key", why);
        ASSERT_TRUE(opened) << why;
        c.change(file);
        std::vector<std::string> into(sections.size());
        std::vector<PackedCacheFile::Destination> to;
        for (size_t i = 0; i < sections.size(); ++i) {
            into[i].assign(sections[i].size(), '\0');
            to.push_back({"s" + std::to_string(i), std::as_writable_bytes(std::span(into[i].data(), into[i].size()))});
        }
        why.clear();
        EXPECT_FALSE(opened->read(to, why)) << c.what;
        EXPECT_NE(why.find("the section \"s6\""), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

TEST(PackedCache, Crc32cMatchesTheCastagnoliCheckValue) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc32c(digits.data(), digits.size()), 0xE3069283u);
    // In pieces as at once.
    EXPECT_EQ(crc32c(digits.data() + 4, 5, crc32c(digits.data(), 4)), 0xE3069283u);
    std::string zeros(32, '\0');
    EXPECT_EQ(crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    // A section's checksum is the CRC of its thirds' CRCs, whatever its length.
    std::mt19937 rng(3);
    for (size_t n : {0, 1, 7, 23, 24, 25, 100, 4096, 100003}) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        const size_t third = n / 24 * 8;
        const uint32_t parts[3] = {crc32c(bytes.data(), third), crc32c(bytes.data() + third, third),
                                   crc32c(bytes.data() + 2 * third, n - 2 * third)};
        EXPECT_EQ(sectionChecksum(bytes.data(), n), crc32c(parts, sizeof parts)) << n;
    }
}

}  // namespace
}  // namespace vocalet::runtime
