/*
 * Checks the ownership tree of TComponent by letting components write their names to a shared log
 * as they are destroyed. The order of the log shows when an owner frees its children, and the
 * component count shows that a child deleted by hand leaves its owner's list.
 */
#include "base/Component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Probe : public TComponent
{
public:
    Probe(TComponent* owner, std::string name, std::vector<std::string>& log)
        : TComponent(owner)
        , m_name(std::move(name))
        , m_log(log)
    {
    }
    ~Probe() override { m_log.push_back(m_name); }

private:
    std::string m_name;
    // A reference, so the log must be declared before the probes and outlive them; their
    // destructors still write to it.
    std::vector<std::string>& m_log;
};

TEST(Component, OwnerDestroysWhatItOwnsNewestFirst)
{
    std::vector<std::string> log;
    {
        Probe owner(nullptr, "owner", log);
        new Probe(&owner, "first", log);
        auto* second = new Probe(&owner, "second", log);
        new Probe(second, "grandchild", log);
        // Direct children count, the grandchild does not.
        EXPECT_EQ(owner.ComponentCount(), 2);
        EXPECT_EQ(second->Owner(), &owner);
    }
    // A destructor body runs before the base frees what the component owns.
    EXPECT_EQ(log, (std::vector<std::string>{"owner", "second", "grandchild", "first"}));
}

TEST(Component, DestroyingAnOwnedComponentRemovesItFromItsOwner)
{
    std::vector<std::string> log;
    Probe owner(nullptr, "owner", log);
    auto* child = new Probe(&owner, "child", log);
    delete child;
    EXPECT_EQ(owner.ComponentCount(), 0);
    // A single entry shows that the child was destroyed once.
    EXPECT_EQ(log, (std::vector<std::string>{"child"}));
}

} // namespace
