/*
 * Checks how SignatureExtractor classifies a file from its header bytes and which identifier it
 * gives a program. The kind tests run machOKind first over hand-built headers, then over a system
 * program and freshly compiled outputs, so both synthetic and real layouts are covered. The
 * identifier test builds a small folder tree, describes its roots in an Identities value and asks
 * one extractor about paths inside and outside them. Failures come back in two ways: machOKind
 * answers nullopt, while signingIdentifier carries an ExtractionError whose text is pinned
 * separately.
 */
#include "app/rules/SignatureExtractor.h"

#include "tests/app/rules/ComponentFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo {
namespace {

using Kind = SignatureExtractor::MachOKind;
using componenttest::elf;
using componenttest::machO;
using componenttest::universal;

struct HeaderCase {
    const char* name;
    // Held as std::string because headers contain zero bytes; a plain C string would end at the
    // first of them.
    std::string bytes;
    // nullopt means the bytes were not accepted as a program or library, which differs from
    // otherMachO, a recognized format that is not an executable.
    std::optional<Kind> expected;
};

TEST(SignatureExtractor, KindOfHeaderBytes) {
    const std::string fourBytes("\xCF\xFA\xED\xFE", 4);
    // Nineteen is the highest architecture count the table accepts; twenty and zero both give
    // nullopt. The slice has type 2, as in the executable rows, so the whole file counts as a
    // universal executable.
    std::string lib19 = universal(19, machO(true, 2));
    // A universal header is accepted in either byte order, but the byte-swapped thin magic is not.
    // ELF type 3 covers both shared libraries and position-independent executables, so the type
    // alone cannot decide: elf(true, 3, true) is executable64 and elf(true, 3, false) is
    // otherMachO. That is why cutting such a file to 64 bytes, a complete 64-bit ELF header with
    // no program headers behind it, must give nullopt and not a guess.
    const HeaderCase cases[] = {
        {"empty file", "", std::nullopt},
        {"three bytes", "abc", std::nullopt},
        {"four bytes of 64-bit magic need sixteen", fourBytes, std::nullopt},
        {"eight bytes of 64-bit header", machO(true, 2).substr(0, 8), std::nullopt},
        {"64-bit executable", machO(true, 2), Kind::executable64},
        {"32-bit executable", machO(false, 2), Kind::executable32},
        {"64-bit dynamic library", machO(true, 6), Kind::otherMachO},
        {"byte-swapped thin magic", std::string("\xFE\xED\xFA\xCF", 4) + std::string(28, '\0'), std::nullopt},
        {"universal, first slice an executable", universal(2, machO(true, 2)), Kind::universalExecutable},
        {"universal, first slice a library", universal(2, machO(true, 6)), Kind::otherMachO},
        {"universal stored little-endian", universal(1, machO(false, 2), false), Kind::universalExecutable},
        {"universal with no architectures", universal(0, machO(true, 2)), std::nullopt},
        {"universal with twenty architectures", universal(20, machO(true, 2)), std::nullopt},
        {"universal with nineteen architectures", lib19, Kind::universalExecutable},
        {"universal whose slice is no Mach-O", universal(1, std::string(32, 'x')), std::nullopt},
        {"universal whose slice is cut short", universal(1, machO(true, 2).substr(0, 12)), std::nullopt},
        {"script", "#!/bin/sh\necho hello, this is a script of some length\n", std::nullopt},
        {"ELF 64 executable", elf(true, 2, false), Kind::executable64},
        {"ELF 32 executable", elf(false, 2, false), Kind::executable32},
        {"ELF position-independent executable", elf(true, 3, true), Kind::executable64},
        {"ELF shared library", elf(true, 3, false), Kind::otherMachO},
        {"ELF relocatable object", elf(true, 1, false), Kind::otherMachO},
        {"ELF big-endian executable", elf(true, 2, false, true), Kind::executable64},
        {"ELF big-endian position-independent", elf(false, 3, true, true), Kind::executable32},
        {"ELF cut inside its header", elf(true, 3, true).substr(0, 40), std::nullopt},
        {"ELF whose program headers are missing", elf(true, 3, true).substr(0, 64), std::nullopt},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        // The cases share one path, so an answer remembered by path instead of read from the
        // current contents would fail here.
        const std::string path = dir.file("f");
        componenttest::writeFile(path, c.bytes, true);
        EXPECT_EQ(SignatureExtractor::machOKind(path), c.expected) << c.name;
    }
    // A path that cannot be read as a file gives the same nullopt as unknown bytes; callers cannot
    // tell the two apart from this result.
    EXPECT_EQ(SignatureExtractor::machOKind(dir.file("missing")), std::nullopt);
    EXPECT_EQ(SignatureExtractor::machOKind(dir.path()), std::nullopt) << "a folder";
}

TEST(SignatureExtractor, RealProgramsAndLibrariesOfThisSystem) {
    testsupport::TempDir dir;
    // copy_file follows a symbolic link, so the copy holds the program's own bytes even where
    // /bin/true is a link. It throws if the source is absent, which fails the test.
    std::filesystem::copy_file("/bin/true", dir.file("true"));
    const auto kind = SignatureExtractor::machOKind(dir.file("true"));
    // Either word size passes, because it depends on the system the test runs on.
    EXPECT_TRUE(kind == Kind::executable64 || kind == Kind::executable32);

    componenttest::writeFile(dir.file("lib.c"), "int muvelo_fixture(void) { return 7; }\n", false);
    componenttest::writeFile(dir.file("main.c"), "int main(void) { return 0; }\n", false);
    // The && chain stops at the first failing step and passes on its status, so a zero result
    // means the library, the position-independent program and the object file were all built.
    const std::string cc = "cc -o " + dir.file("libfixture.so") + " -shared -fPIC " + dir.file("lib.c") + " && cc -o " +
                           dir.file("pie") + " -pie -fPIE " + dir.file("main.c") + " && cc -c -o " + dir.file("main.o") +
                           " " + dir.file("main.c");
    // GTEST_SKIP returns from the test here; the check on the copied system program has already
    // run by then.
    if (std::system(cc.c_str()) != 0) GTEST_SKIP() << "no working C compiler";
    EXPECT_EQ(SignatureExtractor::machOKind(dir.file("libfixture.so")), Kind::otherMachO);
    EXPECT_EQ(SignatureExtractor::machOKind(dir.file("main.o")), Kind::otherMachO);
    const auto pie = SignatureExtractor::machOKind(dir.file("pie"));
    EXPECT_TRUE(pie == Kind::executable64 || pie == Kind::executable32);
}

TEST(SignatureExtractor, ErrorDescriptions) {
    using E = SignatureExtractor::ExtractionError;
    // The outer parentheses are needed because the preprocessor would take the comma inside the
    // braces as a separator between macro arguments. This is the one kind whose text includes the
    // status code.
    EXPECT_EQ((E{E::Kind::securityFrameworkError, -50}.description()), "Security framework error: -50");
    EXPECT_EQ((E{E::Kind::fileNotFound}.description()), "File not found");
    EXPECT_EQ((E{E::Kind::notSigned}.description()), "File is not code signed");
    EXPECT_EQ((E{E::Kind::invalidSignature}.description()), "Invalid code signature");
}

TEST(SignatureExtractor, IdentifiersOnlyFromWhatAFileCannotClaim) {
    using E = SignatureExtractor::ExtractionError;
    testsupport::TempDir dir;
    // These two files have identical bytes, so the different answers expected below can come only
    // from which file is asked about.
    componenttest::writeFile(dir.file("own/Muvelo"), elf(true, 3, true), true);
    componenttest::writeFile(dir.file("copy/Muvelo"), elf(true, 3, true), true);
    std::filesystem::create_symlink(dir.file("own/Muvelo"), dir.file("link-to-own"));
    componenttest::writeFile(dir.file("flatpak/app/org.example.Editor/x86_64/stable/abc/files/bin/editor"), elf(true, 2, false), true);
    componenttest::writeFile(dir.file("snap/tool/12/bin/tool"), elf(true, 2, false), true);
    componenttest::writeFile(dir.file("plain"), elf(true, 2, false), true);

    SignatureExtractor::Identities identities;
    // Own programs are listed by path, each with the identifier to report; the Flatpak and Snap
    // roots point into the temporary folder, so the result does not depend on what the machine has
    // installed.
    identities.ownPrograms = {{dir.file("own/Muvelo"), "com.ravik.Muvelo"}};
    identities.flatpakRoots = {dir.file("flatpak")};
    identities.snapRoot = dir.file("snap");
    const SignatureExtractor extractor(identities);

    using R = SignatureExtractor::IdentifierResult;
    EXPECT_EQ(extractor.signingIdentifier(dir.file("own/Muvelo")), R("com.ravik.Muvelo"));
    EXPECT_EQ(extractor.signingIdentifier(dir.file("link-to-own")), R("com.ravik.Muvelo")) << "the same file";
    EXPECT_EQ(extractor.signingIdentifier(dir.file("copy/Muvelo")), R(E{E::Kind::notSigned})) << "a copy is another file";
    // The identifier is the path component after "app" under the Flatpak root, here
    // org.example.Editor.
    EXPECT_EQ(extractor.signingIdentifier(dir.file("flatpak/app/org.example.Editor/x86_64/stable/abc/files/bin/editor")),
              R("org.example.Editor"));
    // The component right below the Snap root is the name; "tool" gets the prefix and becomes
    // io.snapcraft.tool, and the revision 12 is left out.
    EXPECT_EQ(extractor.signingIdentifier(dir.file("snap/tool/12/bin/tool")), R("io.snapcraft.tool"));
    // As text this path begins with the Snap root, yet it leads to the plain file beside it.
    // Comparing prefixes without resolving ".." would take it for a snap.
    EXPECT_EQ(extractor.signingIdentifier(dir.file("snap/../plain")), R(E{E::Kind::notSigned})) << "no escape by ..";
    EXPECT_EQ(extractor.signingIdentifier(dir.file("plain")), R(E{E::Kind::notSigned}));
    // A missing file is reported as a framework error with a status, not as fileNotFound or
    // notSigned.
    EXPECT_EQ(extractor.signingIdentifier(dir.file("missing")),
              R(E{E::Kind::securityFrameworkError, SignatureExtractor::statusStaticCodeNotFound}));
    EXPECT_EQ(extractor.signingIdentifierIfAny(dir.file("plain")), std::nullopt);
}

} // namespace
} // namespace muvelo
