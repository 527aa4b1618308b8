// A failing system call at every point of a command, and a full disk: the
// wallet keeps its old or its new contents, and the failure is reported.
#include "reliability_fixture.hpp"

namespace kuvo::test {
namespace {

// Every system call of the command's kind fails in turn, once and then from
// that call on, until the command runs through without meeting the fault.
TEST_F(Reliability, FaultAtEverySystemCall) {
    std::vector<Fault> faults;
    for (const char *call : {"open", "read", "write", "fsync", "rename", "close", "link", "flock"})
        for (const char *error : {"EIO", "ENOSPC", "EINTR"}) faults.push_back({call, error});
    faults.push_back({"write", "SHORT"});
    faults.push_back({"unlink", "EIO"});
    int points = 0, lost = 0;
    for (const Command &command : commands())
        for (const Fault &fault : faults)
            for (bool persist : {false, true})
                // A call interrupted for ever would be retried for ever.
                for (int n = 1; !(persist && std::string(fault.error) == "EINTR"); ++n) {
                    SCOPED_TRACE(testing::Message()
                                 << command.name << ": " << fault.call << " #" << n << " "
                                 << fault.error << (persist ? " from then on" : " once"));
                    ASSERT_LT(n, 200) << "the fault never stops firing";
                    reset_wallet();
                    bool fired = false;
                    Outcome out = run_with_fault(command, fault, n, persist, fired);
                    if (!fired) {
                        EXPECT_EQ(0, out.exit_status) << out.transcript;
                        EXPECT_EQ(State::kNew, wallet_state(command.after));
                        break;
                    }
                    ++points;
                    if (!keeps_promise(out, command)) ++lost;
                    // An interrupted call is retried, never a failure (a failed
                    // fsync is never retried; rename does not report EINTR).
                    std::string error = fault.error, call = fault.call;
                    bool retried = call != "fsync" && call != "rename" && call != "link" &&
                                   call != "unlink";
                    if ((error == "SHORT" && !persist) || (error == "EINTR" && retried)) {
                        EXPECT_EQ(0, out.exit_status) << out.transcript;
                    }
                }
    std::printf("fault points tried: %d, wallets lost: %d\n", points, lost);
    EXPECT_EQ(0, lost);
    EXPECT_GT(points, 100);
}

// A wallet file that cannot be examined (fstat fails) is a failed opening,
// never a damaged wallet: every fstat of an opening and of a retrieval
// fails in turn.
TEST_F(Reliability, FailedExaminationIsNoDamage) {
    const std::vector<std::vector<std::string>> commands = {{"--list"}, {"--get", "keep"}};
    int points = 0;
    for (const std::vector<std::string> &arguments : commands)
        for (int n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << arguments[0] << ": fstat #" << n << " EIO");
            ASSERT_LT(n, 50) << "the fault never stops firing";
            reset_wallet();
            unlink(cwd("keep").c_str());
            bool fired = false;
            Outcome out = run_with_fault(arguments, opening("w", "pw"), {"fstat", "EIO"}, n, false,
                                         fired);
            unlink((work / ".fired").c_str());
            if (!fired) break;
            ++points;
            EXPECT_EQ(std::string::npos, out.transcript.find("damaged")) << out.transcript;
        }
    EXPECT_GT(points, 0);
}

// A full disk, for real: the file-size limit makes writes fail with EFBIG.
TEST_F(Reliability, FileSizeLimit) {
    for (long limit : {0L, 1L, 63L, 64L, 100L, 1000L, 3100L})
        for (const Command &command : commands()) {
            SCOPED_TRACE(testing::Message() << command.name << " under a limit of " << limit);
            reset_wallet();
            Outcome out = run(command.arguments, opening("w", "pw"), limit);
            EXPECT_TRUE(keeps_promise(out, command));
        }
}

// Every fault of a creation and of a retrieval: a success is complete, a
// failure leaves nothing half-made. Where the file system has no unnamed
// files, a named temporary of the program's own does the same job.
TEST_F(Reliability, FaultsDuringCreationAndRetrieval) {
    const std::string directory = wallet_directory_of(kCliApp);
    const std::string contents(100000, 'g');
    std::vector<Fault> faults;
    for (const char *call : {"open", "write", "fsync", "close", "link", "flock"})
        for (const char *error : {"EIO", "ENOSPC"}) faults.push_back({call, error});
    faults.push_back({"write", "SHORT"});
    faults.push_back({"tmpfile", "EOPNOTSUPP"});
    int points = 0;
    for (bool retrieval : {false, true})
        for (const Fault &fault : faults)
            for (bool persist : {false, true})
                for (int n = 1;; ++n) {
                    SCOPED_TRACE(testing::Message()
                                 << (retrieval ? "retrieval: " : "creation: ") << fault.call << " #"
                                 << n << " " << fault.error << (persist ? " on" : " once"));
                    ASSERT_LT(n, 100);
                    remove_tree(test_home() + "/.config");
                    unlink(cwd("g.bin").c_str());
                    std::string files_before;
                    if (retrieval) {
                        make_wallet("w", "pw", {{stored("g.bin"), contents}});
                        files_before = listing(work.path());
                    }
                    bool fired = false;
                    Outcome out = retrieval ? run_with_fault({"--get", "g.bin"}, opening("w", "pw"),
                                                             fault, n, persist, fired)
                                            : run_with_fault({"--list"}, creating("w", "pw"), fault,
                                                             n, persist, fired);
                    unlink((work / ".fired").c_str());
                    EXPECT_FALSE(out.timed_out) << out.transcript;
                    if (fired) ++points;
                    bool unnamed_refused = std::string(fault.call) == "tmpfile";
                    if (!fired || unnamed_refused) {
                        EXPECT_EQ(0, out.exit_status) << out.transcript;
                    }
                    if (retrieval) {
                        if (out.exit_status == 0 || file_exists(cwd("g.bin"))) {
                            EXPECT_EQ(contents, read_file(cwd("g.bin")));
                        }
                        unlink(cwd("g.bin").c_str());
                        EXPECT_EQ(files_before, listing(work.path()));
                    } else {
                        std::string left = listing(directory);
                        EXPECT_TRUE(left.empty() || left == "w.kvw\n") << left;
                        if (out.exit_status == 0 || !left.empty()) {
                            EXPECT_EQ(Entries{}, entries("w", "pw"));
                        }
                    }
                    if (!fired || unnamed_refused) break;
                }
    std::printf("fault points tried: %d\n", points);
    EXPECT_GT(points, 40);
}

}  // namespace
}  // namespace kuvo::test
