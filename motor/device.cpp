// SPDX-License-Identifier: MIT
#include "motor.h"

#include <array>
#include <cstddef>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct attribute {
	const char *path;
	std::string_view failure;
};

constexpr attribute value{"/sys/class/mydriver/my_device/value", "can't open value\n"};
constexpr attribute pwm1{"/sys/class/mydriver/my_device/pwm1_speed", "can't open pwm1_speed\n"};
constexpr attribute pwm2{"/sys/class/mydriver/my_device/pwm2_speed", "can't open pwm2_speed\n"};
constexpr attribute pwm3{"/sys/class/mydriver/my_device/pwm3_speed", "can't open pwm3_speed\n"};
constexpr attribute pwm4{"/sys/class/mydriver/my_device/pwm4_speed", "can't open pwm4_speed\n"};

// The trailing zero byte is part of what the driver receives.
constexpr char go_code[] = "0x00";
constexpr char back_code[] = "0xFF";
constexpr char clockwise_code[] = "0xcc";
constexpr char counterclockwise_code[] = "0x33";
// Six bytes, not five: the array's zero fill gives the two zero bytes after
// the four digits, and all six are written.
constexpr char spin_speed[6] = "5000";

using speed_text = std::array<char, 6>;

int fd;

// One open, one write, one close per value: the driver acts on each write
// as it arrives, so nothing is kept open or batched. Without O_CREAT a
// missing driver is reported instead of papered over with a plain file.
void put(const attribute &a, const char *bytes, std::size_t size)
{
	fd = open(a.path, O_WRONLY | O_TRUNC);
	if (fd < 0) {
		// Unbuffered, so the report keeps its place among the writes.
		(void)!write(STDOUT_FILENO, a.failure.data(), a.failure.size());
		return;
	}
	// A short or refused write goes unreported by design. The ! is there
	// because glibc marks write warn_unused_result, which (void) alone
	// does not silence.
	(void)!write(fd, bytes, size);
	close(fd);
}

// Taken as exactly five chars, so only a four-letter code with its zero
// byte fits, and sizeof is the five bytes the driver gets.
void put_code(const char (&code)[5])
{
	put(value, code, sizeof code);
}

// Channel 2 before 1 and 4 before 3: the order the driver has always seen.
using pair = std::array<const attribute *, 2>;
constexpr pair left_pair{&pwm2, &pwm1};
constexpr pair right_pair{&pwm4, &pwm3};

void put_pair(const pair &p, const char *text, std::size_t size)
{
	for (const attribute *a : p)
		put(*a, text, size);
}

speed_text to_text(std::uint32_t v)
{
	speed_text text{};
	for (int i = 4; i >= 0; --i) {
		text[i] = static_cast<char>('0' + v % 10);
		v /= 10;
	}
	return text;
}

void spin(const char (&code)[5])
{
	put_code(code);
	put_pair(left_pair, spin_speed, sizeof spin_speed);
	put_pair(right_pair, spin_speed, sizeof spin_speed);
}

} // namespace

void set_go()
{
	put_code(go_code);
}

void set_back()
{
	put_code(back_code);
}

void set_left(std::uint32_t speed)
{
	const speed_text text = to_text(speed);
	put_pair(left_pair, text.data(), text.size());
}

void set_right(std::uint32_t speed)
{
	const speed_text text = to_text(speed);
	put_pair(right_pair, text.data(), text.size());
}

void set_clockwise()
{
	spin(clockwise_code);
}

void set_counterclockwise()
{
	spin(counterclockwise_code);
}
