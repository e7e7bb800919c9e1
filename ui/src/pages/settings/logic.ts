// Choices of the settings page that follow from the stored values.

export const RETENTION_DAYS = [7, 30, 90, 180, 365, 0];

/** The retention choices; a stored value that is not one of them comes first, by itself. */
export function retentionChoices(stored: number): number[] {
  return RETENTION_DAYS.includes(stored) ? RETENTION_DAYS : [stored, ...RETENTION_DAYS];
}
