#include <qorva_cua/policy/cua_policy.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace qorva_cua {
namespace {

CuaPolicy builtin_policy() {
    CuaPolicy policy;
    policy.require_first_use_approval = true;
    return policy;
}

TEST(CuaPolicy, FirstUseApprovalAndSeenKeys) {
    const CuaPolicy policy = builtin_policy();
    const CuaOp type = op::Type{"hello"};
    EXPECT_EQ(policy.evaluate(type, "notepad.exe"),
              PolicyDecision(decision::RequireApproval{"first-time approval needed for app notepad.exe"}));
    policy.mark_seen("notepad.exe");
    EXPECT_EQ(policy.evaluate(type, "notepad.exe"), PolicyDecision(decision::Allow{}));
    EXPECT_EQ(policy.evaluate(type, "NOTEPAD.EXE"), PolicyDecision(decision::Allow{}));
    EXPECT_EQ(policy.seen_key("Notepad.EXE"), "quorvel-cua::notepad.exe");
    // Copies share the set.
    const CuaPolicy copy = policy;
    copy.mark_seen("xterm");
    EXPECT_TRUE(policy.is_seen("XTERM"));
    policy.mark_seen("");
    EXPECT_EQ(policy.seen_apps->keys.size(), 2u);
}

TEST(CuaPolicy, UnknownFrontApplication) {
    const std::string unresolved =
        "frontmost app could not be resolved; HITL approval required because app-scoped policy rules are configured";
    EXPECT_EQ(builtin_policy().evaluate(op::MouseMove{1, 1}, ""),
              PolicyDecision(decision::RequireApproval{unresolved}));
    EXPECT_EQ(CuaPolicy{}.evaluate(op::MouseMove{1, 1}, ""), PolicyDecision(decision::Allow{}));
    CuaPolicy listed;
    listed.forbidden_apps = {"x"};
    EXPECT_EQ(listed.evaluate(op::Wait{0}, ""), PolicyDecision(decision::RequireApproval{unresolved}));
}

TEST(CuaPolicy, Decisions) {
    struct Case {
        std::vector<std::string> forbidden_apps;
        std::vector<std::string> hitl;
        std::vector<std::string> combos;
        bool first_use;
        CuaOp op;
        std::string app;
        PolicyDecision expected;
    };
    using decision::Allow;
    using decision::Deny;
    using decision::RequireApproval;
    const std::vector<Case> cases = {
        {{}, {}, {}, true, op::Type{"a\rb"}, "x", Deny{"Type payload contains forbidden control character U+000D"}},
        {{}, {}, {}, false, op::Type{"a\x1b"}, "x", Deny{"Type payload contains forbidden control character U+001B"}},
        {{}, {}, {}, false, op::Type{"a\u0085"}, "x", Deny{"Type payload contains forbidden control character U+0085"}},
        {{}, {}, {}, false, op::Type{"\x7f"}, "x", Deny{"Type payload contains forbidden control character U+007F"}},
        {{}, {}, {}, false, op::Type{"a\tb\nc\u00a0"}, "x", Allow{}},
        {{"Notepad.exe"}, {}, {}, false, op::Wait{0}, "notepad.EXE", Deny{"app notepad.EXE is forbidden by policy"}},
        {{"Notepad.exe"}, {}, {"cmd+q"}, false, op::Type{"cmd q"}, "notepad.exe",
         Deny{"app notepad.exe is forbidden by policy"}},
        {{}, {}, {"Cmd+Q"}, false, op::Key{"command-q", {}}, "x", Deny{"key combo command-q is forbidden by policy"}},
        {{}, {}, {"Cmd+Q"}, false, op::Key{"q", KeyMods{false, false, false, true}}, "x", Allow{}},
        {{}, {}, {"cmd+q"}, false, op::Type{"press cmd q now"}, "x",
         Deny{"Type text matches forbidden key combo cmd+q"}},
        {{}, {}, {"cmd+q"}, false, op::Type{"xcmd+q cmd+q"}, "x", Allow{}},
        {{}, {}, {"+ -"}, false, op::Key{"+", {}}, "x", Allow{}},
        {{}, {}, {"Ctrl+Alt+Delete"}, false, op::Type{"Ctrl Alt Delete"}, "x",
         Deny{"Type text matches forbidden key combo Ctrl+Alt+Delete"}},
        {{}, {}, {"Ctrl+Alt+Del"}, false, op::Key{"ctrl-alt-delete", {}}, "x", Allow{}},
        {{}, {}, {}, true, op::Type{"a\rb"}, "", Deny{"Type payload contains forbidden control character U+000D"}},
        {{}, {"XTerm"}, {}, false, op::MouseMove{1, 1}, "xterm", RequireApproval{"app xterm requires HITL approval per op"}},
        {{}, {}, {}, false, op::MouseMove{1, 1}, "xterm", Allow{}},
    };
    for (const auto& c : cases) {
        CuaPolicy policy;
        policy.forbidden_apps = c.forbidden_apps;
        policy.hitl_per_op_apps = c.hitl;
        policy.forbidden_key_combos = c.combos;
        policy.require_first_use_approval = c.first_use;
        EXPECT_EQ(policy.evaluate(c.op, c.app), c.expected) << kind_name(c.op) << " on " << c.app;
    }
}

TEST(CuaPolicy, PerOpApprovalStaysAfterSeen) {
    CuaPolicy policy = builtin_policy();
    policy.hitl_per_op_apps = {"xterm"};
    policy.mark_seen("xterm");
    EXPECT_EQ(policy.evaluate(op::MouseMove{1, 1}, "xterm"),
              PolicyDecision(decision::RequireApproval{"app xterm requires HITL approval per op"}));
}

TEST(CuaPolicy, ConcurrentMarks) {
    const CuaPolicy policy = builtin_policy();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&policy, t] {
            for (int i = 0; i < 100; ++i) {
                policy.mark_seen("app" + std::to_string(i % 10));
                (void)policy.evaluate(op::Wait{0}, "app" + std::to_string((i + t) % 10));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(policy.seen_apps->keys.size(), 10u);
}

TEST(ComboMatches, FirstOccurrenceRule) {
    EXPECT_TRUE(combo_matches("cmd+q", "cmd+q"));
    EXPECT_TRUE(combo_matches("CMD-Q", "a+cmd+q+b"));
    EXPECT_FALSE(combo_matches("cmd+q", "xcmd+q+cmd+q"));
    EXPECT_FALSE(combo_matches("", "anything"));
    EXPECT_FALSE(combo_matches("q", "qq"));
}

} // namespace
} // namespace qorva_cua
