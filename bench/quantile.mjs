// SPDX-License-Identifier: MIT
// The figures the browser benchmarks print: a quantile read off the
// sorted values (the value at that place, none made up between two), and
// milliseconds to a tenth.
export const quantile = (xs, q) => {
  if (xs.length === 0) return null;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
export const round = (x) => (x === null ? null : Math.round(x * 10) / 10);
