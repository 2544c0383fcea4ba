// The figures the measuring scripts print.
export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

export const summary = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${median(values).toFixed(1)} ms, min ${sorted[0].toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
};
