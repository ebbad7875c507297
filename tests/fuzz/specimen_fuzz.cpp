// SPDX-License-Identifier: MIT
// libFuzzer over the leaf page: any state.txt must give a whole page whose
// photo, caption and number agree. The page's own source is compiled in with
// its main renamed, so what runs is exactly what the web server runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

int specimen_page_main();

namespace {

std::string captions[39];
char dir[] = "/tmp/specimen-fuzz-XXXXXX";

void clean_up()
{
	unlink("state.txt");
	rmdir(dir);
}

void put_state(const std::uint8_t *data, std::size_t size)
{
	const int fd = open("state.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
		std::abort();
	close(fd);
}

// The page's whole response, from the memory file standing in for stdout.
std::string respond()
{
	specimen_page_main();
	std::fflush(stdout);
	const off_t size = lseek(STDOUT_FILENO, 0, SEEK_CUR);
	std::string out(static_cast<std::size_t>(size), '\0');
	if (pread(STDOUT_FILENO, out.data(), out.size(), 0) != size)
		std::abort();
	lseek(STDOUT_FILENO, 0, SEEK_SET);
	if (ftruncate(STDOUT_FILENO, 0) != 0)
		std::abort();
	return out;
}

std::string between(const std::string &s, const char *open, const char *close)
{
	const std::size_t a = s.find(open);
	if (a == std::string::npos)
		return "\x01missing";
	const std::size_t b = s.find(close, a + std::strlen(open));
	if (b == std::string::npos)
		return "\x01missing";
	return s.substr(a + std::strlen(open), b - a - std::strlen(open));
}

void fail(const char *what, const std::string &page)
{
	std::fprintf(stderr, "%s\n---\n%s---\n", what, page.c_str());
	std::abort();
}

// What the recognizer meant, read another way: strtoll on the leading text.
long long meant(const std::uint8_t *data, std::size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	char *end;
	errno = 0;
	const long long v = std::strtoll(text.c_str(), &end, 10);
	if (end == text.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
		return 0;
	return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (!mkdtemp(dir) || chdir(dir) != 0)
		std::abort();
	std::atexit(clean_up);
	const int out = memfd_create("response", 0);
	if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
		std::abort();
	for (int n = 0; n <= 38; ++n) {
		const std::string s = std::to_string(n);
		put_state(reinterpret_cast<const std::uint8_t *>(s.data()), s.size());
		captions[n] = between(respond(), "<h3>", "</h3>");
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	put_state(data, size);
	const std::string page = respond();
	static const char tail[] = "<a href=/home.html>Back to home page</a>\n</div></body>\n</html>\n";
	if (page.rfind("Content-type: text/html\n\n<html>\n<head>", 0) != 0)
		fail("response does not start with the header and head", page);
	if (page.size() < sizeof tail || page.compare(page.size() - (sizeof tail - 1), sizeof tail - 1, tail) != 0)
		fail("response does not end with the closing </html> line", page);
	const std::string photo = between(page, "src=\"../leaf_photo/", ".jpg\"");
	const std::string number = between(page, "The number of identifiable images is :", "</h2>");
	const long long n = meant(data, size);
	if (number != std::to_string(n))
		fail("number line is not the int the file starts with", page);
	const long long p = (n >= 1 && n <= 38) ? n : 0;
	if (photo != std::to_string(p))
		fail("photo is not the one for that number", page);
	if (between(page, "<h3>", "</h3>") != captions[p])
		fail("caption does not go with the photo", page);
	return 0;
}
