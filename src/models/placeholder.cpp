// Keeps the area's library non-empty until its first record lands; remove it then.
namespace vortell::models {}
