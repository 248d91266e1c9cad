/*
 * Owns one POSIX descriptor, -1 meaning none, and closes it on destruction; a move hands it over
 * and leaves the source at -1, so only one owner closes it.
 */
#pragma once

#include <unistd.h>

#include <utility>

// Owns one POSIX file descriptor and closes it at the end of its scope.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    { }
    ~UniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    { }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        // The temporary takes the old descriptor and closes it; a self-move keeps it.
        UniqueFd(std::move(other)).swap(*this);
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    void swap(UniqueFd &other) noexcept { std::swap(m_fd, other.m_fd); }

    int m_fd = -1;
};
