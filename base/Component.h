#pragma once

#include <vector>

// The component base: a component may have an owner, and an owner destroys the components
// it owns when it is destroyed itself. Owned components are heap objects handed over at
// construction; one without an owner belongs to whoever created it.
class TComponent
{
public:
    explicit TComponent(TComponent* owner = nullptr);
    virtual ~TComponent();

    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const noexcept { return m_owner; }
    int ComponentCount() const noexcept { return static_cast<int>(m_components.size()); }
    TComponent* Components(int index) const { return m_components.at(static_cast<std::size_t>(index)); }

private:
    void insertComponent(TComponent* component);
    void removeComponent(TComponent* component) noexcept;

    TComponent* m_owner;
    std::vector<TComponent*> m_components;
};
