// SPDX-License-Identifier: MIT
// The yardstick: what starting any program costs with these flags.
int main()
{
	return 0;
}
