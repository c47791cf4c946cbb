#pragma once

#include <cstddef>

// Counts the global allocations made by the calling thread while a scope is open.
namespace alloccount
{
struct Scope
{
    Scope();
    ~Scope();
    std::size_t allocations() const;

private:
    std::size_t start;
};
} // namespace alloccount
