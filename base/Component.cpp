#include "base/Component.h"

#include <algorithm>

TComponent::TComponent(TComponent* owner)
    : m_owner(owner)
{
    if (m_owner != nullptr)
        m_owner->insertComponent(this);
}

TComponent::~TComponent()
{
    // Newest first, so that a component never outlives one it was created after and may use.
    while (!m_components.empty()) {
        TComponent* last = m_components.back();
        m_components.pop_back();
        last->m_owner = nullptr;
        delete last;
    }
    if (m_owner != nullptr)
        m_owner->removeComponent(this);
}

void TComponent::insertComponent(TComponent* component)
{
    m_components.push_back(component);
}

void TComponent::removeComponent(TComponent* component) noexcept
{
    m_components.erase(std::remove(m_components.begin(), m_components.end(), component), m_components.end());
}
